// The app's own entry sequence, ending at its first frame.
#include "app/application.h"
#include "app/linuxservices.h"
#include "core/kelvane.h"
#include "firstframe.h"

int main(int argc, char **argv)
{
    jiyu::app::Application app(argc, argv);
    FirstFrameExit exitAtFirstFrame;
    app.installEventFilter(&exitAtFirstFrame);
    jiyu::app::LinuxServices services;
    jiyu::core::Kelvane controller(services.services());
    app.setDelegate(&controller);
    return app.exec();
}
