// The app's own run, as users start it (one malloc arena, the display guard,
// the runtime folder and noise filter, the services), ending at its first
// frame.
#include "app/application.h"
#include "app/run.h"
#include "firstframe.h"

int main(int argc, char **argv)
{
    FirstFrameExit exitAtFirstFrame;
    jiyu::app::RunHooks hooks;
    hooks.beforeLaunch = [&exitAtFirstFrame](jiyu::app::Application &app) {
        app.installEventFilter(&exitAtFirstFrame);
    };
    return jiyu::app::run(argc, argv, hooks);
}
