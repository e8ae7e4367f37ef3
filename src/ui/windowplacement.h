#pragma once

#include <QMargins>

#include <optional>

class QRect;
class QScreen;
class QWidget;

namespace jiyu::ui {

// The screen's available area in the window's logical pixels, cut to the
// screen's own whole pixels: at a fractional scale Qt rounds a logical size
// up (1024 pixels at 1.5 are 683 logical, 1024.5 pixels), and a frame placed
// against that edge would end a pixel below the screen.
QRect availableArea(const QScreen *screen);

// Moves a window that is not shown yet so that its whole frame is centred in
// the available area of its screen; a frame taller or wider than that area
// keeps its title bar and left edge inside it. The frame is the window
// manager's word where it gave one, else what the platform already knows,
// else a usual title bar.
void centreOnScreen(QWidget *window, const std::optional<QMargins> &frame);

// Pulls a window back up if the bottom of its frame left the available area
// of its screen, never above the area's top. Until the window is framed as
// far as Qt knows, expectedFrame stands for the frame.
void keepInsideScreen(QWidget *window, const std::optional<QMargins> &expectedFrame);

// Where the window manager put a window it has just mapped. A framed window
// as tall as the available area that it did not centre (Openbox puts one at
// the left edge) is centred across again; any other is only kept inside.
void settleAfterMapping(QWidget *window, const std::optional<QMargins> &expectedFrame);

} // namespace jiyu::ui
