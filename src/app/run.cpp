#include "run.h"

#include "application.h"
#include "displayguard.h"
#include "linuxservices.h"
#include "quietrun.h"

#include "controller/kelvane.h"

#include <QLoggingCategory>
#include <QWidget>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace jiyu::app {

int run(int argc, char **argv, const RunHooks &hooks)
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
        reportNoDisplay();
        return 1;
    }

    // Our developers' messages stay off in normal use; QT_LOGGING_RULES turns
    // them on.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("jiyu.*.debug=false"));

    // The desktop's own folder chooser (GTK) takes its texts from gettext:
    // Chinese like the rest of the window, whatever the session's language.
    qputenv("LANGUAGE", "zh_CN");
    provideRuntimeDirectory();
    dropKnownQtNoise();

    beginOpeningDisplay();
    Application application(argc, argv);
    displayOpened();
    if (hooks.beforeLaunch)
        hooks.beforeLaunch(application);

    LinuxServices services;
    platform::PlatformServices platform = services.services();
    if (hooks.adjustServices)
        hooks.adjustServices(platform);
    controller::Kelvane controller(platform);
    application.setController(&controller);
    QObject::connect(&application, &Application::firstFrameShown, &application, [&] {
        services.prepareAfterFirstFrame();
        if (hooks.afterFirstFrame)
            hooks.afterFirstFrame(services, controller);
    });
    const int status = application.exec();

    // The window goes at once; the process stays until every save the user
    // started has finished, so that quitting never loses one. Nothing else
    // is awaited: the controller has cancelled its verification.
    for (QWidget *window : QApplication::topLevelWidgets())
        window->hide();
    QGuiApplication::sync();
    services.finishStartedSaves();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace jiyu::app
