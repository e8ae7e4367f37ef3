/*
 * Reads the session's environment, decides whether Qt should be steered to Xwayland, and sets
 * QT_QPA_PLATFORM and later clears it. choosePlatform records in chosen whether it set the
 * variable, so platformTaken removes only a value it set itself.
 */
#include "platformchoice.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace jiyu::app {

namespace {

constexpr char xwaylandFirst[] = "xcb;wayland";

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    // An unset variable reads as empty, so every check below treats unset and empty alike.
    return value ? std::string(value) : std::string();
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME",
// "GNOME-Classic:GNOME"); GNOME anywhere in it is GNOME Shell and mutter.
bool isGnome(const std::string &currentDesktop)
{
    std::istringstream names(currentDesktop);
    std::string name;
    while (std::getline(names, name, ':')) {
        // Case-insensitive: "GNOME" and "gnome" both match, while "GNOME-Classic" alone does not.
        if (lowered(name) == "gnome")
            return true;
    }
    return false;
}

bool isWayland(const SessionEnvironment &session)
{
    // XDG_SESSION_TYPE decides when it is set, so "x11" with WAYLAND_DISPLAY also set does not
    // count as Wayland.
    if (!session.sessionType.empty())
        return lowered(session.sessionType) == "wayland";
    return !session.waylandDisplay.empty();
}

bool chosen = false;

} // namespace

SessionEnvironment sessionEnvironment()
{
    return {environment("QT_QPA_PLATFORM"), environment("XDG_CURRENT_DESKTOP"), environment("XDG_SESSION_TYPE"),
            environment("WAYLAND_DISPLAY"), environment("DISPLAY")};
}

std::string preferredPlatform(const SessionEnvironment &session)
{
    // A user's own QT_QPA_PLATFORM is kept, and without DISPLAY there is no Xwayland to prefer.
    if (!session.qtPlatform.empty() || session.display.empty())
        return {};
    if (isGnome(session.currentDesktop) && isWayland(session))
        return xwaylandFirst;
    return {};
}

void choosePlatform()
{
    const std::string platform = preferredPlatform(sessionEnvironment());
    if (platform.empty())
        return;
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));
    chosen = true;
}

void platformTaken()
{
    if (chosen)
        qunsetenv("QT_QPA_PLATFORM");
    chosen = false;
}

} // namespace jiyu::app
