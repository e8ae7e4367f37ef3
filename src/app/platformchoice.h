#pragma once

#include <string>

namespace jiyu::app {

// What the session says about itself, as the environment names it.
struct SessionEnvironment {
    std::string qtPlatform;     // QT_QPA_PLATFORM
    std::string currentDesktop; // XDG_CURRENT_DESKTOP
    std::string sessionType;    // XDG_SESSION_TYPE
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string display;        // DISPLAY
};

SessionEnvironment sessionEnvironment();

// The Qt platform the app asks for in that session, or empty to leave the
// choice to Qt. GNOME on Wayland with Xwayland at hand and no platform chosen
// by the user gets "xcb;wayland": there Qt 6.4's Wayland platform reads
// neither GNOME's text scale nor Xft.dpi, cannot tie the folder chooser to the
// window and draws a title bar of its own, while under Xwayland gsd-xsettings
// gives it the text scale and mutter draws GNOME's own frame. Wayland stays
// the fallback should Xwayland not start. Every other session is left alone.
std::string preferredPlatform(const SessionEnvironment &session);

// Before the application object exists: sets QT_QPA_PLATFORM to the preferred
// platform, when there is one. platformTaken() then removes it again, so
// that the programs the app starts (the file manager, a browser) choose
// their own.
void choosePlatform();
void platformTaken();

} // namespace jiyu::app
