#pragma once

#include "platform/savednotice.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace jiyu::desktop {

// A saved Live Photo announced the desktop's own way: a notification through
// org.freedesktop.Notifications with the action 「在文件管理器中显示」, which
// shows the stored photo selected in the file manager
// (org.freedesktop.FileManager1.ShowItems), or opens its folder through the
// desktop when no file manager answers that.
//
// Every call is asynchronous; without a session bus or a notification
// service nothing is shown and nothing waits. GUI thread only.
class FreedesktopNotice final : public QObject, public platform::SavedNotice {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FreedesktopNotice)

public:
    // connect: the bus to use, asked for at the first announcement, so that
    // nothing of D-Bus runs before the window's first frame. The session bus
    // for the app; a private bus in tests.
    using Connect = std::function<QDBusConnection()>;
    explicit FreedesktopNotice(Connect connect = [] { return QDBusConnection::sessionBus(); }, QObject *parent = nullptr);
    ~FreedesktopNotice() override;

    void announceSaved(const std::filesystem::path &storedPhoto) override;

    static constexpr char showAction[] = "show-in-file-manager";

private Q_SLOTS:
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);

private:
    void showInFileManager(const QString &photoUri, const QString &folderUri);

    Connect connect_;
    std::optional<QDBusConnection> bus_;
    // Notification id -> the stored photo it announced.
    std::map<uint, std::filesystem::path> shown_;
};

} // namespace jiyu::desktop
