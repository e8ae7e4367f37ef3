#include "application.h"
#include "linuxservices.h"

#include "core/kelvane.h"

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

    jiyu::app::Application app(argc, argv);
    application = &app;
    jiyu::app::LinuxServices services;
    jiyu::core::Kelvane controller(services.services());
    delegate = &controller;
    application->setDelegate(delegate);
    application->exec();

    // Terminating ends the process here: the delegate has cancelled its
    // request, and a save under way is not awaited. The library keeps its
    // catalogue consistent however a change is cut short.
    std::fflush(nullptr);
    std::_Exit(0);
}
