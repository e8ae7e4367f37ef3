#pragma once

#include <chrono>
#include <string>

namespace jiyu::app {

// Whether a D-Bus bus answers a new connection: the authentication and the
// Hello every client starts with, through GIO's D-Bus client.
enum class BusAnswer {
    answers,    // it answered, or refused the connection at once
    silent,     // it took the connection and said nothing within the time
    notChecked, // an address this check does not speak (tcp:, autolaunch:, ...)
};

// address: a D-Bus server address list ("unix:path=/run/user/1000/bus",
// entries separated by ';' and tried in order, as libdbus does). Never waits
// longer than `within` in all. notChecked also when libgio cannot be loaded
// or no thread is to be had to keep the time.
BusAnswer probeBus(const std::string &address, std::chrono::milliseconds within);

// Qt's accessibility bridge and its D-Bus module wait without a limit for a
// session bus that takes the connection and never answers, on the GUI thread,
// before the window is shown. Checks first, with a limit, the session bus
// libdbus would use (DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus); when
// it stays silent the run goes without a session bus (the variable then names
// one that refuses at once) and stderr says what the user loses. Call before
// the application object is made and before any thread is started.
void goWithoutSilentSessionBus();

} // namespace jiyu::app
