#include "freedesktopnotice.h"

#include "posix/threads.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <vector>

Q_LOGGING_CATEGORY(lcNotice, "jiyu.desktop.notice", QtInfoMsg)

namespace jiyu::desktop {

namespace {

constexpr char notificationsService[] = "org.freedesktop.Notifications";
constexpr char notificationsPath[] = "/org/freedesktop/Notifications";
constexpr char notificationsInterface[] = "org.freedesktop.Notifications";
constexpr char fileManagerService[] = "org.freedesktop.FileManager1";
constexpr char fileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr char fileManagerInterface[] = "org.freedesktop.FileManager1";

// How long the destructor waits for the notice's thread.
constexpr int stopWaitMs = 3000;

// A file URI of the path's exact bytes: a name that is not UTF-8 is
// percent-encoded byte for byte, as file managers expect.
QString fileUri(const std::filesystem::path &path)
{
    const QByteArray bytes = QByteArray::fromStdString(path.native());
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

// What the notification calls the photo: its name as the user knows it.
QString displayName(const std::filesystem::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.filename().native()));
}

// The three characters the notification markup gives a meaning to.
QString escapedForMarkup(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QLatin1String("&amp;");
        else if (c == u'<')
            escaped += QLatin1String("&lt;");
        else if (c == u'>')
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

QDBusMessage notificationsCall(const QString &method)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(notificationsService), QLatin1String(notificationsPath),
                                       QLatin1String(notificationsInterface), method);
    // The call must not start a notification service that is not there:
    // without one, nothing is shown.
    call.setAutoStartService(false);
    return call;
}

} // namespace

// The notice's side on its own thread: the connection, the calls and their
// answers, the actions the server reports.
class NoticeOnBus final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NoticeOnBus)

public:
    explicit NoticeOnBus(FreedesktopNotice::Connect connect) : connect_(std::move(connect)) {}

    void announce(const std::filesystem::path &storedPhoto)
    {
        if (withdrawn_ || !connected()) {
            Q_EMIT done(false);
            return;
        }
        ++announcing_;
        // Asked each time: another server may have taken the name since.
        auto *watcher =
            new QDBusPendingCallWatcher(bus_->asyncCall(notificationsCall(QStringLiteral("GetCapabilities"))), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, storedPhoto] {
            watcher->deleteLater();
            const QDBusPendingReply<QStringList> capabilities = *watcher;
            const bool noServer = capabilities.isError() && capabilities.error().type() == QDBusError::ServiceUnknown;
            if (noServer)
                qCDebug(lcNotice) << "no notification service:" << capabilities.error().message();
            if (noServer || withdrawn_) {
                announced();
                Q_EMIT done(false);
                return;
            }
            // A server that cannot say gets plain text.
            const bool markup = !capabilities.isError() && capabilities.value().contains(QLatin1String("body-markup"));
            notify(storedPhoto, markup);
        });
    }

    // Closes every notification of ours the server still shows, and those
    // still being announced once the server has them; withdrawn is set when
    // the server has answered every close. Nothing is announced after it.
    void withdraw(std::shared_ptr<std::promise<void>> withdrawn)
    {
        waiting_.push_back(std::move(withdrawn));
        if (!withdrawn_) {
            withdrawn_ = true;
            if (bus_ && bus_->isConnected()) {
                for (const auto &[id, photo] : shown_)
                    close(id);
            }
        }
        settleWithdrawal();
    }

Q_SIGNALS:
    void done(bool shown);
    void openFolder(const QUrl &folder);

private Q_SLOTS:
    void actionInvoked(uint id, const QString &action)
    {
        const auto it = shown_.find(id);
        if (it == shown_.end()
            || (action != QLatin1String(FreedesktopNotice::showAction)
                && action != QLatin1String(FreedesktopNotice::defaultAction)))
            return;
        // One showing per notification: the notification is not resident, so
        // the server takes it away once an action is invoked, and an action
        // reported twice (seen under GNOME Shell on a loaded machine) must not
        // open the file manager twice.
        const std::filesystem::path photo = it->second;
        shown_.erase(it);
        showInFileManager(fileUri(photo), QUrl(fileUri(photo.parent_path())));
    }

    void notificationClosed(uint id, uint) { shown_.erase(id); }

private:
    bool connected()
    {
        if (!bus_) {
            bus_ = connect_();
            // Signals from whichever process owns the name; ids tell ours apart.
            bus_->connect(QString(), QLatin1String(notificationsPath), QLatin1String(notificationsInterface),
                          QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
            bus_->connect(QString(), QLatin1String(notificationsPath), QLatin1String(notificationsInterface),
                          QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
        }
        return bus_->isConnected();
    }

    void notify(const std::filesystem::path &storedPhoto, bool markup)
    {
        QDBusMessage notify = notificationsCall(QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("jiyu"));
        hints.insert(QStringLiteral("category"), QStringLiteral("transfer.complete"));
        notify << QStringLiteral("霁屿")                     // app_name
               << uint(0)                                    // replaces_id
               << QStringLiteral("jiyu")                     // app_icon
               << QStringLiteral("实况照片已存入霁屿照片库") // summary
               << FreedesktopNotice::bodyFor(storedPhoto, markup)
               // A click on the notification does what its one button does.
               << QStringList{QLatin1String(FreedesktopNotice::defaultAction), QStringLiteral("在文件管理器中显示"),
                              QLatin1String(FreedesktopNotice::showAction), QStringLiteral("在文件管理器中显示")}
               << hints << int(-1); // the server's own timeout
        auto *watcher = new QDBusPendingCallWatcher(bus_->asyncCall(notify), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, storedPhoto] {
            watcher->deleteLater();
            const QDBusPendingReply<uint> reply = *watcher;
            announced();
            if (reply.isError()) {
                qCDebug(lcNotice) << "no notification:" << reply.error().message();
                Q_EMIT done(false);
                return;
            }
            if (withdrawn_) {
                close(reply.value());
                Q_EMIT done(true);
                return;
            }
            shown_[reply.value()] = storedPhoto;
            // Servers forget old notifications; keep the table small as well.
            while (shown_.size() > 16)
                shown_.erase(shown_.begin());
            Q_EMIT done(true);
        });
    }

    void showInFileManager(const QString &photoUri, const QUrl &folder)
    {
        QDBusMessage show =
            QDBusMessage::createMethodCall(QLatin1String(fileManagerService), QLatin1String(fileManagerPath),
                                           QLatin1String(fileManagerInterface), QStringLiteral("ShowItems"));
        show << QStringList{photoUri} << QString();
        auto *watcher = new QDBusPendingCallWatcher(bus_->asyncCall(show), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, folder] {
            watcher->deleteLater();
            if (!watcher->isError())
                return;
            // No file manager that selects items: the folder, through the
            // desktop's handler for folders, on the GUI thread.
            qCDebug(lcNotice) << "no FileManager1:" << watcher->error().message();
            Q_EMIT openFolder(folder);
        });
    }

    void close(uint id)
    {
        QDBusMessage close = notificationsCall(QStringLiteral("CloseNotification"));
        close << id;
        ++closing_;
        auto *watcher = new QDBusPendingCallWatcher(bus_->asyncCall(close), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
            watcher->deleteLater();
            --closing_;
            settleWithdrawal();
        });
    }

    void announced()
    {
        --announcing_;
        settleWithdrawal();
    }

    void settleWithdrawal()
    {
        if (!withdrawn_ || announcing_ > 0 || closing_ > 0)
            return;
        for (const auto &waiting : waiting_)
            waiting->set_value();
        waiting_.clear();
    }

    FreedesktopNotice::Connect connect_;
    std::optional<QDBusConnection> bus_;
    // Announcements asked for and not yet answered, closes not yet answered.
    int announcing_ = 0;
    int closing_ = 0;
    // Set by the first withdrawal: nothing is announced from then on.
    bool withdrawn_ = false;
    // Told once every close has been answered.
    std::vector<std::shared_ptr<std::promise<void>>> waiting_;
    // Notification id -> the stored photo it announced.
    std::map<uint, std::filesystem::path> shown_;
};

// The notice's thread: an event loop of its own for the bus's answers, the
// object that talks to the bus made and deleted on it.
struct FreedesktopNotice::OnItsThread {
    std::promise<void> ended;
    QEventLoop *loop = nullptr; // set before onBus is handed over
};

FreedesktopNotice::FreedesktopNotice(Connect connect, QObject *parent)
    : QObject(parent)
    , onItsThread_(std::make_shared<OnItsThread>())
{
    ended_ = onItsThread_->ended.get_future();
    // Shared, so that the promise outlives its last use on the thread.
    auto made = std::make_shared<std::promise<NoticeOnBus *>>();
    std::future<NoticeOnBus *> handedOver = made->get_future();
    // The thread touches this notice only until it hands onBus over.
    thread_ = posix::Thread::start([this, connect = std::move(connect), made, shared = onItsThread_]() mutable {
        QEventLoop loop;
        auto *onBus = new NoticeOnBus(std::move(connect));
        QObject::connect(onBus, &NoticeOnBus::done, this, &FreedesktopNotice::announcementDone);
        QObject::connect(onBus, &NoticeOnBus::openFolder, this, &FreedesktopNotice::openFolder);
        shared->loop = &loop;
        made->set_value(onBus);
        loop.exec();
        // Deleted on its own thread, with its connection, as that thread ends.
        delete onBus;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        shared->ended.set_value();
    });
    // Without a thread to spare nothing is announced, and nothing waits.
    if (thread_.running())
        onBus_ = handedOver.get();
}

FreedesktopNotice::~FreedesktopNotice()
{
    if (!onBus_)
        return;
    QMetaObject::invokeMethod(
        onBus_, [loop = onItsThread_->loop] { loop->quit(); }, Qt::QueuedConnection);
    if (ended_.wait_for(std::chrono::milliseconds(stopWaitMs)) == std::future_status::ready) {
        thread_.join();
    } else {
        // Held by a bus that never answers: the thread and its object stay
        // until the process ends rather than hold up the GUI thread here.
        qCDebug(lcNotice) << "the notice's thread did not stop";
        thread_.detach();
    }
}

void FreedesktopNotice::announceSaved(const std::filesystem::path &storedPhoto)
{
    if (storedPhoto.empty() || !onBus_)
        return;
    QMetaObject::invokeMethod(
        onBus_, [onBus = onBus_, storedPhoto] { onBus->announce(storedPhoto); }, Qt::QueuedConnection);
}

bool FreedesktopNotice::withdrawShown(std::chrono::milliseconds limit)
{
    if (!onBus_)
        return true;
    auto withdrawn = std::make_shared<std::promise<void>>();
    std::future<void> answered = withdrawn->get_future();
    QMetaObject::invokeMethod(
        onBus_, [onBus = onBus_, withdrawn] { onBus->withdraw(withdrawn); }, Qt::QueuedConnection);
    return answered.wait_for(limit) == std::future_status::ready;
}

QString FreedesktopNotice::bodyFor(const std::filesystem::path &storedPhoto, bool serverReadsMarkup)
{
    const QString name = displayName(storedPhoto);
    return QStringLiteral("「%1」已作为一张实况照片存入霁屿照片库。")
        .arg(serverReadsMarkup ? escapedForMarkup(name) : name);
}

QDBusConnection FreedesktopNotice::sessionBusOfItsOwn()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("jiyu-notice"));
}

void FreedesktopNotice::openFolder(const QUrl &folder)
{
    QDesktopServices::openUrl(folder);
}

} // namespace jiyu::desktop

#include "freedesktopnotice.moc"
