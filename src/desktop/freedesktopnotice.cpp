#include "freedesktopnotice.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFile>
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotice, "jiyu.desktop.notice", QtInfoMsg)

namespace jiyu::desktop {

namespace {

constexpr char notificationsService[] = "org.freedesktop.Notifications";
constexpr char notificationsPath[] = "/org/freedesktop/Notifications";
constexpr char notificationsInterface[] = "org.freedesktop.Notifications";
constexpr char fileManagerService[] = "org.freedesktop.FileManager1";
constexpr char fileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr char fileManagerInterface[] = "org.freedesktop.FileManager1";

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

} // namespace

FreedesktopNotice::FreedesktopNotice(Connect connect, QObject *parent) : QObject(parent), connect_(std::move(connect)) {}

FreedesktopNotice::~FreedesktopNotice() = default;

void FreedesktopNotice::announceSaved(const std::filesystem::path &storedPhoto)
{
    if (storedPhoto.empty())
        return;
    if (!bus_) {
        bus_ = connect_();
        // Signals from whichever process owns the name; ids tell ours apart.
        bus_->connect(QString(), QLatin1String(notificationsPath), QLatin1String(notificationsInterface),
                      QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
        bus_->connect(QString(), QLatin1String(notificationsPath), QLatin1String(notificationsInterface),
                      QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
    }
    if (!bus_->isConnected())
        return;

    QDBusMessage notify = QDBusMessage::createMethodCall(QLatin1String(notificationsService),
                                                         QLatin1String(notificationsPath),
                                                         QLatin1String(notificationsInterface),
                                                         QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("jiyu"));
    hints.insert(QStringLiteral("category"), QStringLiteral("transfer.complete"));
    notify << QStringLiteral("霁屿")                       // app_name
           << uint(0)                                      // replaces_id
           << QStringLiteral("jiyu")                       // app_icon
           << QStringLiteral("实况照片已存入霁屿照片库")    // summary
           << QStringLiteral("「%1」已作为一张实况照片存入霁屿照片库。").arg(displayName(storedPhoto))
           << QStringList{QLatin1String(showAction), QStringLiteral("在文件管理器中显示")}
           << hints
           << int(-1);                                     // the server's own timeout
    // The call must not start a notification service that is not there:
    // without one, nothing is shown.
    notify.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(bus_->asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, storedPhoto] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            qCDebug(lcNotice) << "no notification:" << reply.error().message();
            return;
        }
        shown_[reply.value()] = storedPhoto;
        // Servers forget old notifications; keep the table small as well.
        while (shown_.size() > 16)
            shown_.erase(shown_.begin());
    });
}

void FreedesktopNotice::actionInvoked(uint id, const QString &action)
{
    const auto it = shown_.find(id);
    if (it == shown_.end() || action != QLatin1String(showAction))
        return;
    showInFileManager(fileUri(it->second), fileUri(it->second.parent_path()));
}

void FreedesktopNotice::notificationClosed(uint id, uint)
{
    shown_.erase(id);
}

void FreedesktopNotice::showInFileManager(const QString &photoUri, const QString &folderUri)
{
    QDBusMessage show = QDBusMessage::createMethodCall(QLatin1String(fileManagerService), QLatin1String(fileManagerPath),
                                                       QLatin1String(fileManagerInterface), QStringLiteral("ShowItems"));
    show << QStringList{photoUri} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus_->asyncCall(show), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, folderUri] {
        watcher->deleteLater();
        if (!watcher->isError())
            return;
        // No file manager that selects items: the folder, through the
        // desktop's handler for folders.
        qCDebug(lcNotice) << "no FileManager1:" << watcher->error().message();
        QDesktopServices::openUrl(QUrl(folderUri));
    });
}

} // namespace jiyu::desktop
