#pragma once

namespace jiyu::app {

// Opening the display happens inside the application object's constructor,
// and Qt ends the process with abort() when no platform plugin can open one (a
// dead X server, a Wayland socket without a compositor). Between these two
// calls such a failure instead prints the app's own message, in Chinese and
// English, and exits with status 1. Qt's own lines from that time are held
// back and printed only if the display does open.
void beginOpeningDisplay();
void displayOpened();

// The message for a session without any display at all.
void reportNoDisplay();

} // namespace jiyu::app
