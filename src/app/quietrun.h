#pragma once

namespace jiyu::app {

// Qt says a few things on stderr that tell a user nothing and that the app
// cannot prevent: its accessibility bridge warns about table cells a screen
// reader asks for while the folder chooser's listing changes under it. Drops
// exactly those; everything else reaches the handler that was there before.
// Call once, before the application object is made.
void dropKnownQtNoise();

// Without XDG_RUNTIME_DIR (root in a plain shell, a service) Qt warns and
// falls back to <temp>/runtime-<user>. Uses that same folder, made private to
// this user, without the warning. Leaves the variable unset when that folder
// cannot be made or is not this user's alone; Qt's own warning then says so.
void provideRuntimeDirectory();

} // namespace jiyu::app
