#pragma once

#include <QSize>

#include <functional>

class QLabel;
class QMainWindow;
class QMenuBar;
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
inline constexpr int buttonTitlePadding = 10;

// The controller's views, placed by the window; the actions are wired to the
// buttons' clicks.
struct MainWindowParts final {
    platform::LivePhotoView *preview = nullptr;
    QLabel *message = nullptr;
    QPushButton *choose = nullptr;
    QPushButton *save = nullptr;
    QMenuBar *menuBar = nullptr;
    std::function<void()> selectFolder;
    std::function<void()> saveToPhotos;
};

// Builds the one window with its fixed layout, not yet shown. The window takes
// the parts as children; the caller owns the window.
QMainWindow *buildMainWindow(const MainWindowParts &parts);

} // namespace jiyu::ui
