// The check of the session bus before the application object exists: a bus
// that takes the connection and never answers is found silent within the
// time given, everything else (a real bus, a refusal, nothing there) answers,
// and addresses the check does not speak are left unchecked.
#include "app/sessionbusprobe.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using jiyu::app::BusAnswer;
using jiyu::app::probeBus;

Q_DECLARE_METATYPE(BusAnswer)

namespace {

constexpr std::chrono::milliseconds kWithin{300};

// A listening Unix socket at `path` (or, with a leading '@', in the abstract
// namespace) that accepts nobody; `queued` connections made to it first
// fill its queue.
class Listener final {
public:
    Listener(const std::string &path, int backlog, int queued)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (path.front() == '@') {
            std::memcpy(address.sun_path + 1, path.data() + 1, path.size() - 1);
            length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
        } else {
            std::memcpy(address.sun_path, path.data(), path.size());
            length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        }
        ok_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd_, backlog) == 0;
        for (int i = 0; ok_ && i < queued; ++i) {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ok_ = client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&address), length) == 0;
            clients_.push_back(client);
        }
    }
    ~Listener()
    {
        for (const int client : clients_)
            ::close(client);
        if (fd_ >= 0)
            ::close(fd_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> clients_;
};

} // namespace

class TestSessionBusProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void testSilentBusWithinTheTime_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("backlog");
        QTest::addColumn<int>("queued");
        // The listener is made at "@silent" or <dir>/silent; <missing> is a
        // path where nothing listens.
        QTest::newRow("takes the connection, never answers") << "unix:path=%silent" << 4 << 0;
        QTest::newRow("abstract name, never answers") << "unix:abstract=%abstract" << 4 << 0;
        QTest::newRow("queue full, never accepts") << "unix:path=%silent" << 0 << 1;
        QTest::newRow("a refusing entry first, then the silent one")
            << "unix:path=%missing;unix:path=%silent" << 4 << 0;
    }

    void testSilentBusWithinTheTime()
    {
        QFETCH(QString, address);
        QFETCH(int, backlog);
        QFETCH(int, queued);
        const std::string silentPath = dir_.filePath(QStringLiteral("silent")).toStdString();
        const std::string abstractName = "jiyu-probe-" + std::to_string(::getpid());
        const bool abstract = address.contains(QStringLiteral("abstract"));
        Listener listener(abstract ? "@" + abstractName : silentPath, backlog, queued);
        QVERIFY(listener.ok());
        address.replace(QStringLiteral("%silent"), QString::fromStdString(silentPath))
            .replace(QStringLiteral("%abstract"), QString::fromStdString(abstractName))
            .replace(QStringLiteral("%missing"), dir_.filePath(QStringLiteral("missing")));

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(probeBus(address.toStdString(), kWithin), BusAnswer::silent);
        // Silent means it was given the whole time, and no more than that
        // plus what a loaded machine adds.
        QVERIFY2(timer.elapsed() >= kWithin.count() - 5, QByteArray::number(timer.elapsed()).constData());
        QVERIFY2(timer.elapsed() < kWithin.count() + 10'000, QByteArray::number(timer.elapsed()).constData());
        ::unlink(silentPath.c_str());
    }

    void testWhatAnswers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<BusAnswer>("answer");
        QTest::newRow("nothing at the path") << "unix:path=%missing" << BusAnswer::answers;
        QTest::newRow("every entry refuses") << "unix:path=%missing;unix:path=%missing2" << BusAnswer::answers;
        QTest::newRow("closed at once") << "unix:path=%closing" << BusAnswer::answers;
        QTest::newRow("tcp, not spoken here") << "tcp:host=127.0.0.1,port=1" << BusAnswer::notChecked;
        QTest::newRow("autolaunch, not spoken here") << "autolaunch:" << BusAnswer::notChecked;
        QTest::newRow("a server's address, not a client's") << "unix:tmpdir=/tmp" << BusAnswer::notChecked;
        QTest::newRow("empty entries skipped") << ";;unix:path=%missing" << BusAnswer::answers;
    }

    void testWhatAnswers()
    {
        QFETCH(QString, address);
        QFETCH(BusAnswer, answer);
        // A listener that closes every connection it takes, from its own
        // thread, as a bus that refuses us does.
        const std::string closingPath = dir_.filePath(QStringLiteral("closing")).toStdString();
        Listener closing(closingPath, 4, 0);
        QVERIFY(closing.ok());
        std::thread closer([fd = closing.fd()] {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client >= 0)
                ::close(client);
        });
        address.replace(QStringLiteral("%missing2"), dir_.filePath(QStringLiteral("missing2")))
            .replace(QStringLiteral("%missing"), dir_.filePath(QStringLiteral("missing")))
            .replace(QStringLiteral("%closing"), QString::fromStdString(closingPath));
        QCOMPARE(probeBus(address.toStdString(), std::chrono::milliseconds(10'000)), answer);
        ::shutdown(closing.fd(), SHUT_RDWR);
        closer.join();
        ::unlink(closingPath.c_str());
    }

    void testRealBusAnswers()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            QSKIP("dbus-daemon is not installed (Debian package dbus-daemon)");
        QProcess bus;
        bus.start(daemon,
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                   QStringLiteral("--address=unix:path=") + dir_.filePath(QStringLiteral("bus"))});
        QVERIFY(bus.waitForStarted());
        QVERIFY(bus.waitForReadyRead(30'000));
        const QByteArray address = bus.readLine().trimmed();
        QVERIFY(address.startsWith("unix:"));
        QCOMPARE(probeBus(address.toStdString(), std::chrono::milliseconds(10'000)), BusAnswer::answers);
        // Also when the bus is found after an entry that refuses.
        const QByteArray both =
            "unix:path=" + QFile::encodeName(dir_.filePath(QStringLiteral("missing"))) + ';' + address;
        QCOMPARE(probeBus(both.toStdString(), std::chrono::milliseconds(10'000)), BusAnswer::answers);
        bus.terminate();
        QVERIFY(bus.waitForFinished(30'000));
    }

private:
    QTemporaryDir dir_;
};

QTEST_GUILESS_MAIN(TestSessionBusProbe)
#include "tst_sessionbusprobe.moc"
