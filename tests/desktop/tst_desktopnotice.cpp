#include "desktop/freedesktopnotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

using jiyu::desktop::FreedesktopNotice;

namespace {

// A notification server as desktops run it, recording what it is asked.
class FakeNotifications final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString appName, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Call> calls;
    QList<uint> closed;
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    // Runs inside Notify, before the server answers.
    std::function<void()> onNotify;

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }

    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        calls.append({appName, icon, summary, body, actions, hints});
        if (onNotify)
            onNotify();
        return 40 + uint(calls.size());
    }

    void CloseNotification(uint id) { closed.append(id); }
};

class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> shown;

public Q_SLOTS:
    void ShowItems(const QStringList &uris, const QString &) { shown.append(uris); }
};

// Where the desktop's folder handler would have been asked to go.
class FolderOpener final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

class TestDesktopNotice final : public QObject {
    Q_OBJECT

    QProcess bus_;
    QString address_;
    // Named connections are made on the notice's thread as well.
    std::atomic<int> connections_ = 0;

    QStringList servers_;

    QDBusConnection connect(const char *role)
    {
        const QString name = QStringLiteral("%1-%2").arg(QLatin1String(role)).arg(++connections_);
        if (qstrcmp(role, "server") == 0)
            servers_.append(name);
        return QDBusConnection::connectToBus(address_, name);
    }

    // Puts the fake services on the bus under their well-known names.
    static void publish(QDBusConnection &server, FakeNotifications *notifications, FakeFileManager *files = nullptr)
    {
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), notifications,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        if (files) {
            QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), files,
                                          QDBusConnection::ExportAllSlots));
            QVERIFY(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        }
    }

    static void unpublish(QDBusConnection &server)
    {
        server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        server.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        server.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }

    void emitAction(QDBusConnection &server, uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        QVERIFY(server.send(signal));
    }

private Q_SLOTS:
    // A session bus of the test's own: a real dbus-daemon, nothing of the
    // machine's desktop.
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed (Debian: dbus-daemon)");
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(bus_.waitForStarted());
        QTRY_VERIFY(bus_.canReadLine());
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        QVERIFY(!address_.isEmpty());
    }

    // A test that failed half-way leaves no service behind for the next.
    void cleanup()
    {
        for (const QString &name : std::as_const(servers_)) {
            QDBusConnection server(name);
            unpublish(server);
            QDBusConnection::disconnectFromBus(name);
        }
        servers_.clear();
    }

    void cleanupTestCase()
    {
        bus_.kill();
        bus_.waitForFinished();
    }

    // After a save: one notification in the desktop's way, naming the photo,
    // whose click and whose one action both show it selected in the file
    // manager.
    void testSavedPhotoIsAnnouncedAndShownInTheFileManager()
    {
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        FakeFileManager files;
        publish(server, &notifications, &files);

        FreedesktopNotice notice([this] { return connect("app"); });
        const std::filesystem::path stored = "/home/u/Pictures/霁屿照片库/assets/0f1e/IMG_0001.JPG";
        notice.announceSaved(stored);
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));
        const FakeNotifications::Call &call = notifications.calls.first();
        QCOMPARE(call.appName, QStringLiteral("霁屿"));
        QCOMPARE(call.body, QStringLiteral("「IMG_0001.JPG」已作为一张实况照片存入霁屿照片库。"));
        QCOMPARE(call.actions,
                 (QStringList{QStringLiteral("default"), QStringLiteral("在文件管理器中显示"),
                              QLatin1String(FreedesktopNotice::showAction), QStringLiteral("在文件管理器中显示")}));
        QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("jiyu"));

        // Another notification's action, or an action the notice did not
        // offer, shows nothing.
        emitAction(server, 99, QLatin1String(FreedesktopNotice::showAction));
        emitAction(server, 99, QStringLiteral("default"));
        emitAction(server, 41, QStringLiteral("other"));
        QTest::qWait(200);
        QVERIFY(files.shown.isEmpty());

        const QStringList expected{QStringLiteral(
            "file:///home/u/Pictures/%E9%9C%81%E5%B1%BF%E7%85%A7%E7%89%87%E5%BA%93/assets/0f1e/IMG_0001.JPG")};
        // A click on the notification (the default action) ...
        emitAction(server, 41, QStringLiteral("default"));
        QTRY_COMPARE(files.shown.size(), qsizetype(1));
        QCOMPARE(files.shown.first(), expected);
        QCOMPARE(QUrl(files.shown.first().first()).toLocalFile(), QString::fromStdString(stored.native()));
        // ... shows the photo once: the notification has done its job, and a
        // second report of an action on it opens nothing more.
        emitAction(server, 41, QStringLiteral("default"));
        emitAction(server, 41, QLatin1String(FreedesktopNotice::showAction));
        // ... and 「在文件管理器中显示」 on another notice does the same.
        notice.announceSaved(stored);
        QTRY_COMPARE(notifications.calls.size(), qsizetype(2));
        emitAction(server, 42, QLatin1String(FreedesktopNotice::showAction));
        QTRY_COMPARE(files.shown.size(), qsizetype(2));
        QCOMPARE(files.shown.last(), expected);
        QTest::qWait(200);
        QCOMPARE(files.shown.size(), qsizetype(2));
    }

    // The photo's name reaches the desktop as it is written: escaped for a
    // server that reads markup in the body, untouched for one that does not.
    void testNameWithMarkupCharacters_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        const QString plain =
            QStringLiteral("「<b>粗 & <a href=x>链 <img src=y.png>.JPG」已作为一张实况照片存入霁屿照片库。");
        const QString escaped = QStringLiteral(
            "「&lt;b&gt;粗 &amp; &lt;a href=x&gt;链 &lt;img src=y.png&gt;.JPG」已作为一张实况照片存入霁屿照片库。");
        QTest::newRow("plain body") << QStringList{QStringLiteral("actions"), QStringLiteral("body")} << plain;
        QTest::newRow("no capabilities") << QStringList{} << plain;
        QTest::newRow("body-markup") << QStringList{QStringLiteral("actions"), QStringLiteral("body"),
                                                    QStringLiteral("body-markup")}
                                     << escaped;
        QTest::newRow("markup, links and images")
            << QStringList{QStringLiteral("body-hyperlinks"), QStringLiteral("body-images"),
                           QStringLiteral("body-markup"), QStringLiteral("actions")}
            << escaped;
    }

    void testNameWithMarkupCharacters()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        notifications.capabilities = capabilities;
        publish(server, &notifications);

        FreedesktopNotice notice([this] { return connect("app"); });
        notice.announceSaved("/lib/assets/9a/<b>粗 & <a href=x>链 <img src=y.png>.JPG");
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));
        QCOMPARE(notifications.calls.first().body, body);
        QCOMPARE(notifications.calls.first().summary, QStringLiteral("实况照片已存入霁屿照片库"));
    }

    // Without a file manager that selects items, the photo's folder is opened
    // through the desktop instead, on the GUI thread.
    void testWithoutFileManagerTheFolderOpens()
    {
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        publish(server, &notifications);
        FolderOpener opener;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");

        FreedesktopNotice notice([this] { return connect("app"); });
        notice.announceSaved("/lib/assets/ab/\xff.JPG");
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));
        emitAction(server, 41, QLatin1String(FreedesktopNotice::showAction));
        QTRY_COMPARE(opener.opened.size(), qsizetype(1));
        QCOMPARE(opener.opened.first(), QUrl::fromLocalFile(QStringLiteral("/lib/assets/ab")));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    // No notification service on the bus (or no bus): nothing is shown, no
    // service is started for it, and nothing fails.
    void testWithoutNotificationServiceNothingHappens()
    {
        FreedesktopNotice notice([this] { return connect("app"); });
        QSignalSpy done(&notice, &FreedesktopNotice::announcementDone);
        notice.announceSaved("/lib/assets/ab/IMG_0002.JPG");
        QTRY_COMPARE(done.size(), qsizetype(1));
        QCOMPARE(done.first().first().toBool(), false);
        QDBusConnection server = connect("server");
        FakeNotifications late;
        publish(server, &late);
        QTest::qWait(300);
        QVERIFY(late.calls.isEmpty()); // the earlier call was not held for a later server

        FreedesktopNotice offline([] { return QDBusConnection(QStringLiteral("not connected")); });
        QSignalSpy offlineDone(&offline, &FreedesktopNotice::announcementDone);
        offline.announceSaved("/lib/assets/ab/IMG_0003.JPG");
        QTRY_COMPARE(offlineDone.size(), qsizetype(1));
        QCOMPARE(offlineDone.first().first().toBool(), false);
    }

    // As the app ends, every notification it showed is taken back, also one
    // the server is taking at that moment, and nothing is announced after.
    // The withdrawal waits for the server, which answers on this thread: it
    // is asked from another.
    void testNoticesAreWithdrawnAsTheAppEnds()
    {
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        publish(server, &notifications);
        FreedesktopNotice notice([this] { return connect("app"); });
        notice.announceSaved("/lib/assets/ab/IMG_0005.JPG");
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));

        std::future<bool> withdrawn;
        notifications.onNotify = [&] {
            withdrawn =
                std::async(std::launch::async, [&notice] { return notice.withdrawShown(std::chrono::seconds(30)); });
        };
        notice.announceSaved("/lib/assets/ab/IMG_0006.JPG");
        QTRY_VERIFY(withdrawn.valid() && withdrawn.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        QVERIFY(withdrawn.get());
        std::sort(notifications.closed.begin(), notifications.closed.end());
        QCOMPARE(notifications.closed, (QList<uint>{41, 42}));

        QSignalSpy done(&notice, &FreedesktopNotice::announcementDone);
        notice.announceSaved("/lib/assets/ab/IMG_0007.JPG");
        QTRY_COMPARE(done.size(), qsizetype(1));
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(notifications.calls.size(), qsizetype(2));

        // Asked again, it has nothing left to wait for.
        std::future<bool> again =
            std::async(std::launch::async, [&notice] { return notice.withdrawShown(std::chrono::seconds(30)); });
        QTRY_VERIFY(again.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        QVERIFY(again.get());

        // Without an announcement there is nothing to wait for.
        FreedesktopNotice unused([this] { return connect("app"); });
        QVERIFY(unused.withdrawShown(std::chrono::seconds(30)));
    }

    // The bus is reached from the notice's own thread: while connecting
    // takes its time (a bus that does not answer), the GUI thread goes on,
    // and the notification follows once the bus answers.
    void testTheGuiThreadNeverWaitsForTheBus()
    {
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        publish(server, &notifications);

        QSemaphore entered, answer;
        std::atomic<QThread *> connectingThread = nullptr;
        FreedesktopNotice notice([&, this] {
            connectingThread = QThread::currentThread();
            entered.release();
            // Bounded, so that a notice that connects on the GUI thread fails
            // this test instead of hanging it.
            answer.tryAcquire(1, 10000);
            return connect("app");
        });
        notice.announceSaved("/lib/assets/cd/IMG_0004.JPG");
        QTRY_VERIFY(entered.available() == 1);
        QVERIFY(connectingThread.load() != QThread::currentThread());

        // The GUI thread's loop runs while the connection is held.
        bool ticked = false;
        QTimer::singleShot(10, [&ticked] { ticked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ticked, 2000);
        QVERIFY(notifications.calls.isEmpty());

        answer.release();
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));
    }
};

QTEST_MAIN(TestDesktopNotice)
#include "tst_desktopnotice.moc"
