#pragma once

#include <QMargins>

#include <chrono>
#include <optional>

class QWidget;

namespace jiyu::ui {

// The frame (title bar and borders) the window manager is going to put around
// a top-level window that is not shown yet, in the window's logical pixels.
// On X11 the window manager is asked for its estimate
// (_NET_REQUEST_FRAME_EXTENTS, answered in _NET_FRAME_EXTENTS on the window),
// waiting at most wait for the answer; this creates the window's native
// window. Nothing where the answer cannot be had: another platform, no window
// manager, or one that does not offer the request or does not answer in time.
std::optional<QMargins> requestFrameExtents(QWidget *window, std::chrono::milliseconds wait);

} // namespace jiyu::ui
