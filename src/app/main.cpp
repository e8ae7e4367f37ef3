#include "application.h"
#include "linuxservices.h"

#include "core/kelvane.h"

#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

// Process-wide references, set once by the entry point.
jiyu::app::Application *application = nullptr;
jiyu::core::Kelvane *delegate = nullptr;

} // namespace

int main(int argc, char **argv)
{
    // Without a display Qt would abort with a message about its platform
    // plugin; say what is needed instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("霁屿需要图形界面：请在桌面会话中运行。\n"
                   "Jiyu needs a graphical session: no DISPLAY or WAYLAND_DISPLAY is set.\n"
                   "To try it without a desktop, run it on a virtual X server: xvfb-run -a jiyu\n",
                   stderr);
        return 1;
    }

    // Qt Multimedia's GStreamer backend: its FFmpeg backend crashes on
    // machines without an audio device.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");

    jiyu::app::Application app(argc, argv);
    application = &app;
    jiyu::app::LinuxServices services;
    jiyu::core::Kelvane controller(services.services());
    delegate = &controller;
    application->setDelegate(delegate);
    application->exec();

    // The window goes at once; the process stays until a save the user
    // submitted has committed or failed, so that quitting never loses it.
    // Nothing else is awaited: the delegate has cancelled its request.
    for (QWidget *window : QApplication::topLevelWidgets())
        window->hide();
    QGuiApplication::sync();
    services.finishSubmittedSaves();
    std::fflush(nullptr);
    std::_Exit(0);
}
