#include "windowplacement.h"

#include "mainwindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace jiyu::ui {

namespace {

// What the platform knows of the frame around a window not shown yet: often
// nothing, and then a usual title bar rather than none.
QMargins knownFrameMargins(const QWidget *window)
{
    const QRect known = window->frameGeometry();
    const QRect inner = window->geometry();
    QMargins margins(inner.left() - known.left(), inner.top() - known.top(), known.right() - inner.right(),
                     known.bottom() - inner.bottom());
    if (margins.isNull() && QGuiApplication::platformName() != QLatin1String("offscreen"))
        margins.setTop(assumedTitleBarHeight);
    return margins;
}

} // namespace

QRect availableArea(const QScreen *screen)
{
    const QRect available = screen->availableGeometry();
    const qreal ratio = screen->devicePixelRatio();
    if (ratio == std::floor(ratio))
        return available;
    // The last whole screen pixel inside each edge, and the last logical
    // pixel whose whole extent lies before it.
    const auto inside = [ratio](int logicalEnd) {
        const double pixels = std::floor(logicalEnd * ratio + 1e-9);
        return static_cast<int>(std::floor(pixels / ratio + 1e-9));
    };
    const int right = inside(available.x() + available.width());
    const int bottom = inside(available.y() + available.height());
    return QRect(available.topLeft(), QPoint(right - 1, bottom - 1));
}

void centreOnScreen(QWidget *window, const std::optional<QMargins> &frame)
{
    const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = availableArea(screen);
    const QMargins margins = frame ? *frame : knownFrameMargins(window);
    const QSize whole = window->size().grownBy(margins);
    const int x = std::max(available.left(), available.x() + (available.width() - whole.width()) / 2);
    const int y = std::max(available.top(), available.y() + (available.height() - whole.height()) / 2);
    // The content's place; move() takes it less the frame Qt knows of.
    const QPoint client(x + margins.left(), y + margins.top());
    window->move(client - (window->geometry().topLeft() - window->pos()));
}

void keepInsideScreen(QWidget *window, const std::optional<QMargins> &expectedFrame)
{
    const QScreen *screen = window->screen();
    if (!screen)
        return;
    const QRect available = availableArea(screen);
    QRect frame = window->frameGeometry();
    // Not framed yet as far as Qt knows: the frame the window manager
    // said it will draw.
    if (frame == window->geometry() && expectedFrame)
        frame = frame.marginsAdded(*expectedFrame);
    int y = std::min(frame.y(), available.bottom() + 1 - frame.height());
    y = std::max(y, available.top());
    if (y != frame.y())
        window->move(window->pos() + QPoint(0, y - frame.y()));
}

void settleAfterMapping(QWidget *window, const std::optional<QMargins> &expectedFrame)
{
    keepInsideScreen(window, expectedFrame);
    const QScreen *screen = window->screen();
    if (!screen)
        return;
    const QRect available = availableArea(screen);
    const QRect frame = window->frameGeometry();
    if (frame == window->geometry() || frame.height() < available.height() || frame.width() >= available.width())
        return;
    const int centredX = available.x() + (available.width() - frame.width()) / 2;
    if (std::abs(frame.x() - centredX) > 2)
        window->move(window->pos() + QPoint(centredX - frame.x(), 0));
}

} // namespace jiyu::ui
