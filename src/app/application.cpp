#include "application.h"

#include "core/kelvane.h"

namespace jiyu::app {

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("jiyu"));
    setDesktopFileName(QStringLiteral("jiyu"));
    // The delegate decides whether closing the last window ends the run.
    setQuitOnLastWindowClosed(false);
}

Application::~Application() = default;

void Application::setDelegate(core::Kelvane *delegate)
{
    // The delegate is the context: its connections end with it.
    connect(this, &QGuiApplication::lastWindowClosed, delegate, [this, delegate] {
        if (delegate->applicationShouldTerminateAfterLastWindowClosed())
            quit();
    });
    connect(this, &QCoreApplication::aboutToQuit, delegate, [delegate] { delegate->applicationWillTerminate(); });
    // Launch finishes once the event loop runs.
    QMetaObject::invokeMethod(delegate, [delegate] { delegate->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
}

} // namespace jiyu::app
