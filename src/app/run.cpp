#include "run.h"

#include "application.h"
#include "displayguard.h"
#include "endingsignals.h"
#include "heappolicy.h"
#include "linuxservices.h"
#include "platformchoice.h"
#include "qtsettings.h"
#include "quietrun.h"
#include "sessionbusprobe.h"

#include "controller/kelvane.h"

#include <QLoggingCategory>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace jiyu::app {

namespace {

// Without a display Qt would abort with a message about its platform plugin;
// run() says what is needed instead.
bool displayNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// What the process sets up before Qt starts.
void prepareProcess()
{
    // Our developers' messages stay off in normal use; QT_LOGGING_RULES turns
    // them on.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("jiyu.*.debug=false"));

    // The desktop's own folder chooser (GTK) takes its texts from gettext:
    // Chinese like the rest of the window, whatever the session's language.
    qputenv("LANGUAGE", "zh_CN");
    keepQtSettingsOffDisk();
    choosePlatform();
    provideRuntimeDirectory();
    dropKnownQtNoise();
    // Before Qt's accessibility bridge asks for the session bus.
    goWithoutSilentSessionBus();
}

// The window goes at once; the process stays until every save the user
// started has finished, so that quitting never loses one, and takes its
// notices back from the desktop. Nothing else is awaited: the controller has
// cancelled its verification.
[[noreturn]] void endAfterStartedSaves(LinuxServices &services, int status)
{
    for (QWidget *window : QApplication::topLevelWidgets())
        window->hide();
    QGuiApplication::sync();
    services.finishStartedSaves();
    services.withdrawNotices();
    EndingSignals::endBySignalReceived();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

int run(int argc, char **argv, const RunHooks &hooks)
{
    setHeapPolicy();
    if (!displayNamed()) {
        reportNoDisplay();
        return 1;
    }
    prepareProcess();

    beginOpeningDisplay();
    // The program takes no arguments, and Qt's own options (-platform,
    // -style, -qwindowtitle, -reverse, ...) do not reach it either: Qt is
    // given the program's name alone. Programs built around the run read
    // their own arguments before it.
    char fallbackName[] = "jiyu";
    char *qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgc = 1;
    Application application(qtArgc, qtArgv);
    displayOpened();
    platformTaken();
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
    // SIGTERM, SIGINT and SIGHUP during a save quit as Ctrl+Q does.
    new EndingSignals(&application);
    endAfterStartedSaves(services, application.exec());
}

} // namespace jiyu::app
