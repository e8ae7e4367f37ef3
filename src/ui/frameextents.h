#pragma once

#include <QMargins>

#include <chrono>
#include <functional>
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

// Calls changed with the frame, in the window's logical pixels, each time the
// window manager sets _NET_FRAME_EXTENTS on the window: its late answer to the
// request above, or the frame it draws once it has framed the window. Qt reads
// the extents afresh only when the window moves or is resized, so the frame
// Qt gives the window (frameGeometry()) is brought up to date first. Ends with
// the window; nothing on a platform other than X11.
void watchFrameExtents(QWidget *window, std::function<void(const QMargins &)> changed);

} // namespace jiyu::ui
