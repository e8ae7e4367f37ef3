#include "application.h"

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
    // Qt Multimedia's GStreamer backend: its FFmpeg backend crashes on
    // machines without an audio device.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");

    jiyu::app::Application app(argc, argv);
    application = &app;
    jiyu::core::Kelvane controller;
    delegate = &controller;
    application->setDelegate(delegate);
    application->exec();

    // Terminating ends the process here: the delegate has cancelled its
    // request, and a save under way is not awaited. The library keeps its
    // catalogue consistent however a change is cut short.
    std::fflush(nullptr);
    std::_Exit(0);
}
