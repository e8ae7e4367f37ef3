/*
 * Routes Qt's messages through whileOpening while the display opens: a fatal one becomes the app's
 * own error and exit status 1, and every other one is stored and then replayed by displayOpened.
 * beginOpeningDisplay must come first, because displayOpened dereferences the list it creates, and
 * the mutex guards that list against other threads logging meanwhile.
 */
#include "displayguard.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace jiyu::app {

namespace {

// One stored message keeps only its category, which is enough to replay it; its file, line and
// function are dropped.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

QtMessageHandler previousHandler = nullptr;
// Qt's X connection starts its event reader thread while the display opens.
std::mutex heldMutex;
std::vector<HeldMessage> *held = nullptr;

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    // An empty variable also reads as "(unset)", so the message shows either a value or that
    // marker.
    return value && *value ? std::string(value) : std::string("(unset)");
}

[[noreturn]] void cannotOpenDisplay()
{
    const std::string where = "DISPLAY=" + environment("DISPLAY")
        + ", WAYLAND_DISPLAY=" + environment("WAYLAND_DISPLAY") + ", QT_QPA_PLATFORM=" + environment("QT_QPA_PLATFORM");
    std::fprintf(stderr,
                 "霁屿无法打开显示（%s）。\n"
                 "请在桌面会话中运行；若设置了 QT_QPA_PLATFORM 或 WAYLAND_DISPLAY，请确认对应的显示服务正在运行，"
                 "或取消这些设置。没有桌面时可在虚拟 X 服务器上试用：xvfb-run -a jiyu\n"
                 "Jiyu cannot open the display (%s).\n"
                 "Run it in a desktop session; if QT_QPA_PLATFORM or WAYLAND_DISPLAY is set, make sure that display "
                 "server is running, or unset them. Without a desktop, try it on a virtual X server: "
                 "xvfb-run -a jiyu\n",
                 where.c_str(), where.c_str());
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors, so nothing of the half-built
    // application object is torn down.
    std::_Exit(1);
}

void whileOpening(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // The process exits inside the handler, before Qt can go on to abort once the handler returns.
    if (type == QtFatalMsg)
        cannotOpenDisplay();
    const std::lock_guard lock(heldMutex);
    if (held)
        held->push_back({type, QByteArray(context.category), text});
}

} // namespace

void beginOpeningDisplay()
{
    held = new std::vector<HeldMessage>;
    previousHandler = qInstallMessageHandler(whileOpening);
}

void displayOpened()
{
    // The previous handler is restored first, so the replayed messages reach it instead of being
    // held again.
    qInstallMessageHandler(previousHandler);
    std::vector<HeldMessage> messages;
    {
        const std::lock_guard lock(heldMutex);
        messages = std::move(*held);
        delete held;
        held = nullptr;
    }
    for (const HeldMessage &message : messages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

void reportNoDisplay()
{
    std::fputs("霁屿需要图形界面：请在桌面会话中运行。\n"
               "Jiyu needs a graphical session: no DISPLAY or WAYLAND_DISPLAY is set.\n"
               "To try it without a desktop, run it on a virtual X server: xvfb-run -a jiyu\n",
               stderr);
}

} // namespace jiyu::app
