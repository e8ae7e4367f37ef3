#pragma once

#include "platform/savednotice.h"
#include "posix/threads.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

class QUrl;

namespace jiyu::desktop {

class NoticeOnBus;

// A saved Live Photo announced the desktop's own way: a notification through
// org.freedesktop.Notifications whose click (the `default` action) and whose
// action 「在文件管理器中显示」 both show the stored photo selected in the file
// manager (org.freedesktop.FileManager1.ShowItems), or open its folder
// through the desktop when no file manager answers that. The body names the
// photo; it is escaped for servers that read markup in it (`body-markup` in
// GetCapabilities) and plain for the rest, so a name is always shown as it
// is written.
//
// Everything that touches D-Bus runs on a thread of the notice's own, with a
// connection of its own: a bus that is slow or never answers holds up only
// that thread. announceSaved returns at once; what comes back (opening a
// folder) is posted to the GUI thread. Without a session bus, a
// notification service or a thread to spare nothing is shown and nothing
// waits. Made, used and
// destroyed on the GUI thread.
class FreedesktopNotice final : public QObject, public platform::SavedNotice {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FreedesktopNotice)

public:
    // connect: the bus to use, called on the notice's thread at the first
    // announcement, so that nothing of D-Bus runs before the window's first
    // frame. A session bus connection of the notice's own for the app; a
    // private bus in tests.
    using Connect = std::function<QDBusConnection()>;
    explicit FreedesktopNotice(Connect connect = sessionBusOfItsOwn, QObject *parent = nullptr);
    // Waits a few seconds at most for the notice's thread; a thread still
    // held by a bus that never answers is left to end with the process.
    ~FreedesktopNotice() override;

    void announceSaved(const std::filesystem::path &storedPhoto) override;

    // For the end of the app: closes every notification it still shows (and
    // any still being announced) and waits up to limit for the server to
    // have taken them back; false when it did not answer in time. A notice
    // left behind would offer a click that nothing is there to answer.
    // Nothing is announced afterwards.
    bool withdrawShown(std::chrono::milliseconds limit);

    static constexpr char showAction[] = "show-in-file-manager";
    static constexpr char defaultAction[] = "default";

    // The body as a server receives it: escaped (&, <, >) when the server
    // reads markup in it.
    static QString bodyFor(const std::filesystem::path &storedPhoto, bool serverReadsMarkup);

    static QDBusConnection sessionBusOfItsOwn();

Q_SIGNALS:
    // On the GUI thread, once per announcement, when the bus has answered
    // it: whether the desktop took the notification.
    void announcementDone(bool shown);

private:
    void openFolder(const QUrl &folder);

    struct OnItsThread;
    std::shared_ptr<OnItsThread> onItsThread_;
    std::future<void> ended_;
    NoticeOnBus *onBus_ = nullptr;
    // Last: started once the rest is in place.
    posix::Thread thread_;
};

} // namespace jiyu::desktop
