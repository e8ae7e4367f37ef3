/*
 * Tests FreedesktopNotice against a private dbus-daemon that initTestCase starts, with every
 * connection joining that daemon's address. Fake notification and file-manager services are
 * exported on a "server" connection and record each call the notice makes. emitAction plays the
 * notification server's ActionInvoked signal back to the notice. The notice is given a factory
 * that opens a fresh "app" connection, so it and the fakes are separate bus clients. Each test
 * releases its service names at the end so the next test can claim them again on the same bus.
 */
#include "desktop/freedesktopnotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVariantMap>

#include <memory>

using jiyu::desktop::FreedesktopNotice;

namespace {

// A notification server as desktops run it, recording what it is asked.
class FakeNotifications final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Arguments of one Notify call as received; the replaced id and the timeout are not kept.
    struct Call {
        QString appName, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Call> calls;

public Q_SLOTS:
    // The unnamed uint and int parameters are accepted only so the signature matches the
    // interface, and are ignored.
    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        calls.append({appName, icon, summary, body, actions, hints});
        // Ids count up from 41 for the first call, and that is the id the tests later send
        // ActionInvoked for; 99 matches no call made here.
        return 40 + uint(calls.size());
    }
};

class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // The uri list of each ShowItems call in arrival order; the second argument is ignored.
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
    // Invoked by name through QDesktopServices::setUrlHandler with the URL that would have been
    // opened.
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

class TestDesktopNotice final : public QObject {
    Q_OBJECT

    QProcess bus_;
    QString address_;
    // Makes each connection name unique. Qt hands back the already open connection for a name it
    // has seen, so a repeated name would merge the app and the server into one bus client.
    int connections_ = 0;

    QDBusConnection connect(const char *role)
    {
        return QDBusConnection::connectToBus(address_, QStringLiteral("%1-%2").arg(QLatin1String(role)).arg(++connections_));
    }

    void emitAction(QDBusConnection &server, uint id, const QString &action)
    {
        // Sent from the server connection without a destination, so it reaches every connection
        // matching this path, interface and member, as a real notification daemon's signal would.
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
        // Skipping in initTestCase skips every test in this class.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed (Debian: dbus-daemon)");
        // --nofork keeps the daemon a child that cleanupTestCase can kill, and --print-address=1
        // writes its address to standard output, where QProcess reads it.
        bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1")});
        QVERIFY(bus_.waitForStarted());
        // Polls until the daemon has printed a full line, because the address is written only
        // after startup.
        QTRY_VERIFY(bus_.canReadLine());
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        QVERIFY(!address_.isEmpty());
    }

    void cleanupTestCase()
    {
        // The daemon never exits on its own, so it is killed and then reaped.
        bus_.kill();
        bus_.waitForFinished();
    }

    // After a save: one notification in the desktop's way, naming the photo,
    // with the action that shows it selected in the file manager.
    void testSavedPhotoIsAnnouncedAndShownInTheFileManager()
    {
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        FakeFileManager files;
        // ExportAllSlots makes the public slots, Notify and ShowItems, callable over the bus.
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &files,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));

        FreedesktopNotice notice([this] { return connect("app"); });
        // A library folder with non-ASCII characters, so the notification body and the file URL
        // must both keep them intact.
        const std::filesystem::path stored = "/home/u/Pictures/霁屿照片库/assets/0f1e/IMG_0001.JPG";
        notice.announceSaved(stored);
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));
        const FakeNotifications::Call &call = notifications.calls.first();
        QCOMPARE(call.appName, QStringLiteral("霁屿"));
        QVERIFY(call.body.contains(QStringLiteral("IMG_0001.JPG")));
        QVERIFY(call.body.contains(QStringLiteral("霁屿照片库")));
        // Actions come as key and label pairs; the key is the constant the notice later matches in
        // ActionInvoked.
        QCOMPARE(call.actions, (QStringList{QLatin1String(FreedesktopNotice::showAction), QStringLiteral("在文件管理器中显示")}));
        QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("jiyu"));

        // Another notification's action, or another action, shows nothing.
        emitAction(server, 99, QLatin1String(FreedesktopNotice::showAction));
        // A wrong action key on the right id must not trigger the file manager either.
        emitAction(server, 41, QStringLiteral("default"));
        // Nothing arrives that could be waited for, so the negative check needs a fixed delay
        // first.
        QTest::qWait(200);
        QVERIFY(files.shown.isEmpty());

        // 41 is the id the fake returned for the single Notify call.
        emitAction(server, 41, QLatin1String(FreedesktopNotice::showAction));
        QTRY_COMPARE(files.shown.size(), qsizetype(1));
        QCOMPARE(files.shown.first(),
                 QStringList{QStringLiteral("file:///home/u/Pictures/%E9%9C%81%E5%B1%BF%E7%85%A7%E7%89%87%E5%BA%93/assets/0f1e/IMG_0001.JPG")});
        // Turning the URL back into a local path must give exactly the stored path's bytes.
        QCOMPARE(QUrl(files.shown.first().first()).toLocalFile(), QString::fromStdString(stored.native()));

        // Frees the names so later tests can register them again; without a FileManager1 name the
        // next test takes its fallback.
        server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        server.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    }

    // Without a file manager that selects items, the photo's folder is opened
    // through the desktop instead.
    void testWithoutFileManagerTheFolderOpens()
    {
        QDBusConnection server = connect("server");
        FakeNotifications notifications;
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        FolderOpener opener;
        // Routes every file URL that QDesktopServices would open to the opener instead of the
        // desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");

        FreedesktopNotice notice([this] { return connect("app"); });
        // The name is not valid UTF-8, yet the folder must still open; it is the parent directory
        // that is expected, not the file.
        notice.announceSaved("/lib/assets/ab/\xff.JPG");
        QTRY_COMPARE(notifications.calls.size(), qsizetype(1));
        emitAction(server, 41, QLatin1String(FreedesktopNotice::showAction));
        QTRY_COMPARE(opener.opened.size(), qsizetype(1));
        QCOMPARE(opener.opened.first(), QUrl::fromLocalFile(QStringLiteral("/lib/assets/ab")));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }

    // No notification service on the bus (or no bus): nothing is shown, no
    // service is started for it, and nothing fails.
    void testWithoutNotificationServiceNothingHappens()
    {
        // The notice asks before any notification service exists on the bus.
        FreedesktopNotice notice([this] { return connect("app"); });
        notice.announceSaved("/lib/assets/ab/IMG_0002.JPG");
        QDBusConnection server = connect("server");
        FakeNotifications late;
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &late,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        // Waits long enough for a call that had been queued or retried to land on the late server.
        QTest::qWait(300);
        QVERIFY(late.calls.isEmpty());   // the earlier call was not held for a later server

        // A connection looked up under a name that was never opened is not connected; the call
        // only has to return without failing.
        FreedesktopNotice offline([] { return QDBusConnection(QStringLiteral("not connected")); });
        offline.announceSaved("/lib/assets/ab/IMG_0003.JPG");
        server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }
};

QTEST_MAIN(TestDesktopNotice)
#include "tst_desktopnotice.moc"
