#pragma once

#include "ui/contrast.h"

#include <QSize>
#include <QStringList>

#include <functional>

class QLabel;
class QMainWindow;
class QMenuBar;
class QFont;
class QPushButton;

namespace jiyu::platform {
class LivePhotoView;
}

namespace jiyu::ui {

inline constexpr QSize windowContentSize{450, 660};
inline constexpr QSize previewSize{380, 360};
inline constexpr int columnSideMargin = 30;
inline constexpr int columnTopMargin = 26;
inline constexpr int rowSpacing = 16;
inline constexpr int buttonSpacing = 12;
inline constexpr int headingPixelSize = 22;
// The desktop font size at which the heading has headingPixelSize (GNOME's
// default); a larger desktop font grows the heading in proportion.
inline constexpr double referenceBodyPointSize = 11.0;
// On a screen too short for the column, the preview gives way first, keeping
// its proportions, down to this height; then the spacing, down to these.
inline constexpr int minimumPreviewHeight = 180;
inline constexpr int minimumRowSpacing = 6;
inline constexpr int minimumColumnMargin = 10;
// A title bar's height where the window manager cannot tell the frame before
// the window is shown; and how long it is given to tell.
inline constexpr int assumedTitleBarHeight = 40;
inline constexpr int frameExtentsWaitMs = 200;
inline constexpr int buttonTitlePadding = 10;
// Below the column when larger fonts make it outgrow the content height.
inline constexpr int columnBottomMargin = 26;

// The controller's views, placed by the window; the actions are wired to the
// buttons' clicks.
struct MainWindowParts final {
    platform::LivePhotoView *preview = nullptr;
    QLabel *message = nullptr;
    QPushButton *choose = nullptr;
    QPushButton *save = nullptr;
    QMenuBar *menuBar = nullptr;
    // Every text the status label can show: the window is sized for the
    // tallest, so that it keeps its size as the status changes.
    QStringList statusTexts;
    std::function<void()> selectFolder;
    std::function<void()> saveToPhotos;
};

// Builds the one window with its fixed layout, not yet shown. The window takes
// the parts as children; the caller owns the window.
QMainWindow *buildMainWindow(const MainWindowParts &parts);

// The heading's pixel size for a body font: headingPixelSize up to the
// reference size, in proportion above it.
int headingPixelSizeFor(const QFont &body);

// Shows the window as it will stay, from its first frame on: the window
// manager's frame (title bar included) is asked for before the window is
// mapped, counted in the window's height, and the whole frame is centred in
// the available area of the screen; a frame taller or wider than that area
// keeps its title bar and left edge inside it. Where the frame cannot be known
// beforehand, assumedTitleBarHeight stands for it and the window is placed
// again once it is framed.
void showOnScreen(QMainWindow *window);

} // namespace jiyu::ui
