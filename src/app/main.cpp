#include "application.h"
#include "displayguard.h"
#include "linuxservices.h"
#include "quietrun.h"

#include "core/kelvane.h"

#include <QLoggingCategory>
#include <QWidget>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Process-wide references, set once by the entry point.
jiyu::app::Application *application = nullptr;
jiyu::core::Kelvane *delegate = nullptr;

} // namespace

int main(int argc, char **argv)
{
    // One malloc arena rather than one per thread. The loader's workers and
    // the preview's decoder threads each free megabytes of pictures; with an
    // arena each, glibc keeps all of them resident side by side. Set before
    // any thread starts.
    ::mallopt(M_ARENA_MAX, 1);

    // Without a display Qt would abort with a message about its platform
    // plugin; say what is needed instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        jiyu::app::reportNoDisplay();
        return 1;
    }

    // Our developers' messages stay off in normal use; QT_LOGGING_RULES turns
    // them on.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("jiyu.*.debug=false"));

    // The desktop's own folder chooser (GTK) takes its texts from gettext:
    // Chinese like the rest of the window, whatever the session's language.
    qputenv("LANGUAGE", "zh_CN");
    jiyu::app::provideRuntimeDirectory();
    jiyu::app::dropKnownQtNoise();

    jiyu::app::beginOpeningDisplay();
    jiyu::app::Application app(argc, argv);
    jiyu::app::displayOpened();
    application = &app;
    jiyu::app::LinuxServices services;
    jiyu::core::Kelvane controller(services.services());
    delegate = &controller;
    application->setDelegate(delegate);
    QObject::connect(application, &jiyu::app::Application::firstFrameShown, application,
                     [&services] { services.prepareAfterFirstFrame(); });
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
