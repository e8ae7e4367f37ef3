#include "mainwindow.h"

#include "frameextents.h"

#include "platform/livephotoview.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace jiyu::ui {

namespace {

double relativeLuminance(const QColor &colour)
{
    const auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// A colour as it shows on the background: palettes often give the
// placeholder colour as half-transparent text.
QColor over(const QColor &colour, const QColor &background)
{
    const double a = colour.alphaF();
    const auto mix = [a](double fg, double bg) { return fg * a + bg * (1.0 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(colour.redF(), background.redF())),
                            static_cast<float>(mix(colour.greenF(), background.greenF())),
                            static_cast<float>(mix(colour.blueF(), background.blueF())));
}

QColor blend(const QColor &from, const QColor &to, double t)
{
    const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()), mix(from.blue(), to.blue()));
}

// The content area keeps the column's metrics: 450 by 660 at default fonts.
// When larger fonts make the column taller than that, it grows in height (never
// in width) so that no row is squeezed or clipped, as far as the screen's
// available area allows. Where the column would not fit there, the preview
// gives way first (its proportions kept, down to minimumPreviewHeight), then
// the spacing between rows and above and below the column: every control stays
// on the screen, and nothing needs scrolling.
class ContentArea final : public QWidget {
public:
    Q_DISABLE_COPY_MOVE(ContentArea)
    ContentArea(QWidget *column, QVBoxLayout *columnLayout, QWidget *preview, QLabel *message, QStringList statusTexts)
        : column_(column), columnLayout_(columnLayout), preview_(preview), message_(message),
          statusTexts_(std::move(statusTexts))
    {
        setFixedSize(windowContentSize);
    }

    // The frame the window manager said it will draw around the window,
    // counted until the window is framed.
    void expectFrame(const std::optional<QMargins> &frame) { expectedFrame_ = frame; }

    void fit()
    {
        if (fitting_)
            return;
        fitting_ = true;
        const int columnWidth = windowContentSize.width() - 2 * columnSideMargin;
        reserveStatusHeight(columnWidth);
        // A shown column's layout is invalidated by every change that moves
        // its height (a new text, the preview's size, the spacing), and an
        // invalidation posts a layout request that comes back here: asking it
        // to forget its cached height unprompted would keep the window
        // laying itself out for ever. Before the window is shown those
        // changes do not reach the layout, so it is told.
        const auto columnHeight = [&] {
            if (!column_->isVisible())
                columnLayout_->invalidate();
            return column_->hasHeightForWidth() ? column_->heightForWidth(columnWidth) : column_->sizeHint().height();
        };
        const int gaps = std::max(0, columnLayout_->count() - 1);

        // The column's height with the full preview and spacing, from its
        // height as it is now.
        const int now = columnHeight();
        const int natural = now + (previewSize.height() - preview_->height())
            + gaps * (rowSpacing - columnLayout_->spacing());
        const int budget = availableContentHeight();

        int previewHeight = previewSize.height();
        int spacing = rowSpacing;
        int top = columnTopMargin;
        int bottom = columnBottomMargin;
        int over = top + natural + bottom - budget;
        if (over > 0) {
            const int give = std::min(over, previewSize.height() - minimumPreviewHeight);
            previewHeight -= give;
            over -= give;
        }
        if (over > 0 && gaps > 0) {
            const int give = std::min((over + gaps - 1) / gaps, rowSpacing - minimumRowSpacing);
            spacing -= give;
            over -= give * gaps;
        }
        if (over > 0) {
            const int give = std::min((over + 1) / 2, columnTopMargin - minimumColumnMargin);
            top -= give;
            bottom -= give;
        }

        const QSize previewNow(static_cast<int>(std::lround(double(previewHeight) * previewSize.width()
                                                            / previewSize.height())),
                               previewHeight);
        if (preview_->size() != previewNow)
            preview_->setFixedSize(previewNow);
        if (columnLayout_->spacing() != spacing)
            columnLayout_->setSpacing(spacing);
        const QMargins margins(columnSideMargin, top, columnSideMargin, 0);
        if (QLayout *own = layout(); own && own->contentsMargins() != margins)
            own->setContentsMargins(margins);
        const int needed = top + columnHeight() + bottom;
        const int height = std::max(needed, std::min(std::max(windowContentSize.height(), needed), budget));
        fitting_ = false;
        if (height == this->height())
            return;
        setFixedHeight(height);
        if (isVisible()) {
            // Grown under a visible window: once the window has its new size,
            // pull it back up if its bottom left the screen.
            QMetaObject::invokeMethod(this, [this] { keepInside(window()); }, Qt::QueuedConnection);
        }
    }

protected:
    bool event(QEvent *event) override
    {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest)
            fit();
        return handled;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The window's frame (title bar) is known once the window manager
        // has framed it, and another screen has another height.
        if (watched != window())
            return false;
        if (event->type() == QEvent::Show || event->type() == QEvent::ScreenChangeInternal) {
            QMetaObject::invokeMethod(this, [this] {
                fit();
                keepInside(window());
            }, Qt::QueuedConnection);
        } else if (event->type() == QEvent::Move && !placedByWindowManager_ && window()->isVisible()) {
            // Where the window manager put the window on mapping it: some
            // put a window taller than the screen with its content at the
            // top, its title bar above the screen. Later moves are the
            // user's.
            placedByWindowManager_ = true;
            QMetaObject::invokeMethod(this, [this] { keepInside(window()); }, Qt::QueuedConnection);
        }
        return false;
    }

    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (!watching_) {
            window()->installEventFilter(this);
            watching_ = true;
        }
    }

private:
    // What the screen leaves for the content: its available height less the
    // window's frame and what the window holds above the content (the menu
    // bar).
    int availableContentHeight() const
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
        return screen->availableGeometry().height() - frame - above;
    }

    // The status label is as tall as the tallest of the texts it can show, at
    // the column's width and the label's font: a new status never moves the
    // buttons or resizes the window.
    void reserveStatusHeight(int width)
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
        if (message_->minimumHeight() != tallest)
            message_->setMinimumHeight(tallest);
    }

    void keepInside(QWidget *window) const
    {
        const QScreen *screen = window->screen();
        if (!screen)
            return;
        const QRect available = screen->availableGeometry();
        QRect frame = window->frameGeometry();
        // Not framed yet as far as Qt knows: the frame the window manager
        // said it will draw.
        if (frame == window->geometry() && expectedFrame_)
            frame = frame.marginsAdded(*expectedFrame_);
        int y = std::min(frame.y(), available.bottom() + 1 - frame.height());
        y = std::max(y, available.top());
        if (y != frame.y())
            window->move(window->pos() + QPoint(0, y - frame.y()));
    }

    QWidget *column_;
    QVBoxLayout *columnLayout_;
    QWidget *preview_;
    QLabel *message_;
    QStringList statusTexts_;
    QString reservedFor_;
    std::optional<QMargins> expectedFrame_;
    bool fitting_ = false;
    bool watching_ = false;
    bool placedByWindowManager_ = false;
};

// Return (and Enter) press the focused button as Space does: outside a dialog
// Qt's push buttons answer Space only. The dimmer labels take their colour
// again whenever the palette around them changes (a switch to a dark theme).
class WindowBehaviour final : public QObject {
public:
    Q_DISABLE_COPY_MOVE(WindowBehaviour)
    using QObject::QObject;

    void addButton(QPushButton *button) { button->installEventFilter(this); }

    // Styles draw a button's focus ring only in a window marked as driven by
    // the keyboard, and showing a window clears that mark; set again once it
    // is shown, the focused button shows its ring from the first frame.
    void showFocusRingWhenShown(QWidget *window) { window->installEventFilter(this); }

    void addSecondaryLabel(QLabel *label)
    {
        label->installEventFilter(this);
        applySecondaryColour(label);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow()) {
            static_cast<QWidget *>(watched)->setAttribute(Qt::WA_KeyboardFocusChange);
        } else if (event->type() == QEvent::KeyPress) {
            auto *button = qobject_cast<QPushButton *>(watched);
            const auto *key = static_cast<QKeyEvent *>(event);
            if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
                if (button->isEnabled() && !key->isAutoRepeat())
                    button->animateClick();
                return true;
            }
        } else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
            if (auto *label = qobject_cast<QLabel *>(watched))
                applySecondaryColour(label);
        }
        return false;
    }

private:
    static void applySecondaryColour(QLabel *label)
    {
        // The surroundings' palette, not the label's: the label's own text
        // colour is the one set here.
        const QPalette surroundings = label->parentWidget() ? label->parentWidget()->palette()
                                                            : QApplication::palette(label);
        const QColor colour = secondaryTextColour(surroundings);
        QPalette palette = label->palette();
        if (palette.color(QPalette::Active, QPalette::WindowText) == colour
            && palette.color(QPalette::Inactive, QPalette::WindowText) == colour)
            return;
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
};

} // namespace

int headingPixelSizeFor(const QFont &body)
{
    // Points where the desktop gives them, else pixels at 96 per inch.
    const double points = body.pointSizeF() > 0 ? body.pointSizeF() : body.pixelSize() * 72.0 / 96.0;
    if (points <= referenceBodyPointSize)
        return headingPixelSize;
    return static_cast<int>(std::lround(headingPixelSize * points / referenceBodyPointSize));
}

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor secondaryTextColour(const QPalette &palette)
{
    const QColor background = palette.color(QPalette::Active, QPalette::Window);
    const QColor text = over(palette.color(QPalette::Active, QPalette::WindowText), background);
    const QColor dim = over(palette.color(QPalette::Active, QPalette::PlaceholderText), background);
    if (contrastRatio(dim, background) >= minimumTextContrast)
        return dim;
    if (contrastRatio(text, background) < minimumTextContrast)
        return text;
    // The least step towards the main text colour that reaches the ratio, so
    // the label stays as dim as the ratio allows.
    double low = 0.0, high = 1.0;
    for (int i = 0; i < 24; ++i) {
        const double mid = (low + high) / 2;
        (contrastRatio(blend(dim, text, mid), background) >= minimumTextContrast ? high : low) = mid;
    }
    return blend(dim, text, high);
}

QMainWindow *buildMainWindow(const MainWindowParts &parts)
{
    auto *window = new QMainWindow;
    // Titled, closable and minimisable; never resized or maximised.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                           | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window->setWindowTitle(QStringLiteral("霁屿"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    if (parts.menuBar)
        window->setMenuBar(parts.menuBar);
    auto *behaviour = new WindowBehaviour(window);

    auto *heading = new QLabel(QStringLiteral("把 Live 存入苹果「照片」"));
    QFont headingFont = QApplication::font();
    headingFont.setWeight(QFont::DemiBold);
    // In proportion to the body text, as long as the one line fits the column.
    const int headingRoom = windowContentSize.width() - 2 * columnSideMargin;
    for (int px = headingPixelSizeFor(QApplication::font()); ; --px) {
        headingFont.setPixelSize(px);
        if (px <= headingPixelSize || QFontMetrics(headingFont).size(0, heading->text()).width() < headingRoom)
            break;
    }
    heading->setFont(headingFont);

    auto *note = new QLabel(QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
    note->setWordWrap(true);

    parts.preview->setContentMode(platform::LivePhotoViewContentMode::aspectFit);
    parts.preview->setFixedSize(previewSize);
    // Screen readers name the area; its text is the window's own.
    parts.preview->setAccessibleName(QStringLiteral("实况照片预览"));

    QObject::connect(parts.choose, &QPushButton::clicked, window, [action = parts.selectFolder] { action(); });
    QObject::connect(parts.save, &QPushButton::clicked, window, [action = parts.saveToPhotos] { action(); });
    parts.save->setEnabled(false);

    parts.message->setWordWrap(true);

    // Room around the titles: the style's own margin leaves CJK text touching
    // the bezel. Large fonts leave less room in the column: the padding gives
    // way first, then the second button moves below the first.
    const int columnWidth = windowContentSize.width() - 2 * columnSideMargin;
    const int titlesWidth = parts.choose->sizeHint().width() + buttonSpacing + parts.save->sizeHint().width();
    const int padding = std::clamp((columnWidth - titlesWidth) / 4, 0, buttonTitlePadding);
    for (QPushButton *button : {parts.choose, parts.save}) {
        button->setMinimumWidth(button->sizeHint().width() + 2 * padding);
        behaviour->addButton(button);
    }

    auto *buttonRow = new QWidget;
    auto *buttonLayout = new QBoxLayout(titlesWidth <= columnWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom,
                                        buttonRow);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(buttonSpacing);
    buttonLayout->addWidget(parts.choose);
    buttonLayout->addWidget(parts.save);

    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("column"));
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(rowSpacing);
    // Labels span the column so that they wrap at its width; the preview and
    // the button row keep their own width on the left edge.
    columnLayout->addWidget(heading);
    columnLayout->addWidget(note);
    columnLayout->addWidget(parts.preview, 0, Qt::AlignLeft);
    columnLayout->addWidget(parts.message);
    columnLayout->addWidget(buttonRow, 0, Qt::AlignLeft);

    // The column hangs from the top; nothing is pinned to the bottom, so a
    // longer status text pushes the buttons down.
    auto *content = new ContentArea(column, columnLayout, parts.preview, parts.message, parts.statusTexts);
    content->setObjectName(QStringLiteral("content"));
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(columnSideMargin, columnTopMargin, columnSideMargin, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(column);
    contentLayout->addStretch(1);

    window->setCentralWidget(content);
    // The content keeps its size; a menu bar inside the window adds to it.
    window->layout()->setSizeConstraint(QLayout::SetFixedSize);

    behaviour->addSecondaryLabel(note);
    behaviour->addSecondaryLabel(parts.message);
    content->fit();
    // The main action has the keyboard from the start, and shows it.
    parts.choose->setFocus();
    behaviour->showFocusRingWhenShown(window);
    return window;
}

void showOnScreen(QMainWindow *window)
{
    auto *content = dynamic_cast<ContentArea *>(window->centralWidget());
    // Asked before the window is mapped: the window manager's estimate of
    // the frame it will draw. Creating the native window here also gives the
    // window its screen.
    const std::optional<QMargins> frame = requestFrameExtents(window, std::chrono::milliseconds(frameExtentsWaitMs));
    // The window's own layout first, so that its menu bar counts; then the
    // column fitted to what the screen leaves, and the window's size again.
    window->layout()->activate();
    if (content) {
        content->expectFrame(frame);
        content->fit();
    }
    window->layout()->activate();

    if (const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        // The frame's margins: the window manager's word, else what the
        // platform already knows, else a usual title bar.
        QMargins margins = frame.value_or(QMargins());
        if (!frame) {
            const QRect known = window->frameGeometry();
            const QRect inner = window->geometry();
            margins = QMargins(inner.left() - known.left(), inner.top() - known.top(),
                               known.right() - inner.right(), known.bottom() - inner.bottom());
            if (margins.isNull() && QGuiApplication::platformName() != QLatin1String("offscreen"))
                margins.setTop(assumedTitleBarHeight);
        }
        const QSize whole = window->size().grownBy(margins);
        const int x = std::max(available.left(), available.x() + (available.width() - whole.width()) / 2);
        const int y = std::max(available.top(), available.y() + (available.height() - whole.height()) / 2);
        // The content's place; move() takes it less the frame Qt knows of.
        const QPoint client(x + margins.left(), y + margins.top());
        window->move(client - (window->geometry().topLeft() - window->pos()));
    }
    window->show();
}

} // namespace jiyu::ui
