#include "columnfit.h"

#include "mainwindow.h"
#include "windowplacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace jiyu::ui {

ColumnFit squeezeColumn(int natural, int gaps, int budget)
{
    ColumnFit fit{previewSize.height(), rowSpacing, columnTopMargin, columnBottomMargin};
    int over = fit.top + natural + fit.bottom - budget;
    if (over > 0) {
        const int give = std::min(over, previewSize.height() - minimumPreviewHeight);
        fit.previewHeight -= give;
        over -= give;
    }
    if (over > 0 && gaps > 0) {
        const int give = std::min((over + gaps - 1) / gaps, rowSpacing - minimumRowSpacing);
        fit.spacing -= give;
        over -= give * gaps;
    }
    if (over > 0) {
        const int give = std::min((over + 1) / 2, columnTopMargin - minimumColumnMargin);
        fit.top -= give;
        fit.bottom -= give;
    }
    return fit;
}

ContentArea::ContentArea(QWidget *column, QVBoxLayout *columnLayout, QWidget *preview, QLabel *message,
                         QStringList statusTexts)
    : column_(column)
    , columnLayout_(columnLayout)
    , preview_(preview)
    , message_(message)
    , statusTexts_(std::move(statusTexts))
{
    setFixedSize(windowContentSize);
}

void ContentArea::fit()
{
    if (fitting_)
        return;
    fitting_ = true;
    const int columnWidth = windowContentSize.width() - 2 * columnSideMargin;
    reserveStatusHeight(columnWidth);
    const int gaps = std::max(0, columnLayout_->count() - 1);

    // The column's height with the full preview and spacing, from its
    // height as it is now, counted with the tallest status text: the label
    // follows its text, and the window keeps the size the tallest needs.
    const int statusReserve = message_ ? std::max(0, reservedStatusHeight_ - message_->heightForWidth(columnWidth)) : 0;
    const int now = columnHeight(columnWidth) + statusReserve;
    const int natural =
        now + (previewSize.height() - preview_->height()) + gaps * (rowSpacing - columnLayout_->spacing());
    const int budget = availableContentHeight();

    const ColumnFit metrics = squeezeColumn(natural, gaps, budget);
    apply(metrics);
    const int needed = metrics.top + columnHeight(columnWidth) + statusReserve + metrics.bottom;
    fitting_ = false;
    resizeTo(std::max(needed, std::min(std::max(windowContentSize.height(), needed), budget)));
}

void ContentArea::frameKnown(const QMargins &frame)
{
    // A frame no taller than the one the window was fitted for leaves it on
    // the screen as it was first drawn (Openbox's estimate counts a grip
    // below the window that it leaves off a window of fixed size).
    const bool guessed = !expectedFrame_;
    if (!guessed && frame.top() + frame.bottom() <= expectedFrame_->top() + expectedFrame_->bottom())
        return;
    expectedFrame_ = frame;
    fit();
    // The window takes its new size now, so that it is placed with it.
    if (QLayout *own = window()->layout())
        own->activate();
    if (guessed) {
        recentre_ = true;
        recentreOnceFramed();
    } else {
        keepInsideScreen(window(), frame);
    }
}

// A window placed for a guessed frame is centred again once the window
// manager has mapped and framed it: until then Qt knows neither where the
// window is nor its frame (while it is framed, the window is briefly seen in
// the screen's corner).
void ContentArea::recentreOnceFramed()
{
    const QWindow *handle = window()->windowHandle();
    if (!recentre_ || !handle || !handle->isExposed() || window()->frameGeometry() == window()->geometry())
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (std::exchange(recentre_, false)) {
                centreOnScreen(window(), expectedFrame_);
                settleAfterMapping(window(), expectedFrame_);
            }
        },
        Qt::QueuedConnection);
}

bool ContentArea::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fit();
    return handled;
}

bool ContentArea::eventFilter(QObject *watched, QEvent *event)
{
    // The window's frame (title bar) is known once the window manager
    // has framed it, and another screen has another height.
    if (watched == window()->windowHandle() && event->type() == QEvent::Expose)
        recentreOnceFramed();
    if (watched != window())
        return false;
    if (event->type() == QEvent::Move)
        recentreOnceFramed();
    if (event->type() == QEvent::Show || event->type() == QEvent::ScreenChangeInternal) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                fit();
                keepInsideScreen(window(), expectedFrame_);
            },
            Qt::QueuedConnection);
    } else if (event->type() == QEvent::Move && !placedByWindowManager_ && window()->isVisible()) {
        // Where the window manager put the window on mapping it: some
        // put a window taller than the screen with its content at the
        // top, its title bar above the screen, or one as tall as the
        // screen at its left edge. Later moves are the user's.
        placedByWindowManager_ = true;
        QMetaObject::invokeMethod(
            this, [this] { settleAfterMapping(window(), expectedFrame_); }, Qt::QueuedConnection);
    }
    return false;
}

void ContentArea::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!watching_) {
        window()->installEventFilter(this);
        if (QWindow *handle = window()->windowHandle())
            handle->installEventFilter(this);
        watching_ = true;
    }
}

// A shown column's layout is invalidated by every change that moves its
// height (a new text, the preview's size, the spacing), and an invalidation
// posts a layout request that comes back to fit(): asking it to forget its
// cached height unprompted would keep the window laying itself out for ever.
// Before the window is shown those changes do not reach the layout, so it is
// told.
int ContentArea::columnHeight(int width) const
{
    if (!column_->isVisible())
        columnLayout_->invalidate();
    return column_->hasHeightForWidth() ? column_->heightForWidth(width) : column_->sizeHint().height();
}

// What the screen leaves for the content: its available height less the
// window's frame and what the window holds above the content (the menu bar).
int ContentArea::availableContentHeight() const
{
    const QWidget *top = window();
    const QScreen *screen = top->screen() ? top->screen() : QGuiApplication::primaryScreen();
    if (!screen || top == this)
        return std::numeric_limits<int>::max() / 2;
    int frame = std::max(0, top->frameGeometry().height() - top->height());
    // Until the window is framed, the frame the window manager said it
    // will draw; where it could not say, a usual title bar rather than
    // none, so that the first layout already leaves room for it.
    if (frame == 0 && expectedFrame_)
        frame = expectedFrame_->top() + expectedFrame_->bottom();
    else if (frame == 0 && QGuiApplication::platformName() != QLatin1String("offscreen"))
        frame = assumedTitleBarHeight;
    const int above = std::max(0, top->height() - height());
    return availableArea(screen).height() - frame - above;
}

// The height of the tallest of the texts the status label can show, at the
// column's width and the label's font. The window is sized for it, so that a
// new status never resizes the window; the label itself is as tall as the text
// it shows, and the button row follows it.
void ContentArea::reserveStatusHeight(int width)
{
    if (!message_ || statusTexts_.isEmpty())
        return;
    const QString key = message_->font().key() + QLatin1Char('/') + QString::number(width);
    if (key == reservedFor_)
        return;
    reservedFor_ = key;
    QLabel probe;
    probe.setFont(message_->font());
    probe.setWordWrap(true);
    probe.setContentsMargins(message_->contentsMargins());
    probe.setMargin(message_->margin());
    probe.setIndent(message_->indent());
    int tallest = 0;
    for (const QString &text : statusTexts_) {
        probe.setText(text);
        tallest = std::max(tallest, probe.heightForWidth(width));
    }
    reservedStatusHeight_ = tallest;
}

void ContentArea::apply(const ColumnFit &metrics)
{
    const QSize previewNow(
        static_cast<int>(std::lround(double(metrics.previewHeight) * previewSize.width() / previewSize.height())),
        metrics.previewHeight);
    if (preview_->size() != previewNow)
        preview_->setFixedSize(previewNow);
    if (columnLayout_->spacing() != metrics.spacing)
        columnLayout_->setSpacing(metrics.spacing);
    const QMargins margins(columnSideMargin, metrics.top, columnSideMargin, 0);
    if (QLayout *own = layout(); own && own->contentsMargins() != margins)
        own->setContentsMargins(margins);
}

void ContentArea::resizeTo(int height)
{
    if (height == this->height())
        return;
    setFixedHeight(height);
    if (isVisible()) {
        // Grown under a visible window: once the window has its new size,
        // pull it back up if its bottom left the screen.
        QMetaObject::invokeMethod(
            this, [this] { keepInsideScreen(window(), expectedFrame_); }, Qt::QueuedConnection);
    }
}

} // namespace jiyu::ui
