#pragma once

#include "platform/platform.h"

#include <functional>

namespace jiyu::controller {
class Kelvane;
}

namespace jiyu::app {

class Application;
class LinuxServices;

// What a program built around the app's run adds to it: the screenshot tool
// its palette and chosen folder, the benchmarks their measurements. The app
// itself passes none. Each hook runs on the GUI thread.
struct RunHooks final {
    // After the application object is made, before the controller and its
    // window: style, palette, font, event filters.
    std::function<void(Application &application)> beforeLaunch;
    // May change the services the composition root built before the
    // controller is given them.
    std::function<void(platform::PlatformServices &services)> adjustServices;
    // Once the window has drawn its first frame, after what the app starts
    // then (the preview's and the check's start) has been started.
    std::function<void(LinuxServices &services, controller::Kelvane &controller)> afterFirstFrame;
};

// The app from process start to its end, as users start it; its steps, in
// order, are listed in docs/architecture.md ("One run"). When the event loop
// ends, the window goes at once and the process stays until every save the
// user started has finished (LinuxServices::finishStartedSaves).
//
// Of argv only the program's name is used: the app takes no arguments, and
// Qt's own options are not handed on.
//
// Returns only when no display can be opened (status 1, the reason
// printed); otherwise the process ends inside.
int run(int argc, char **argv, const RunHooks &hooks = {});

} // namespace jiyu::app
