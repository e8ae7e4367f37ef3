#include "mainwindow.h"

#include "columnfit.h"
#include "frameextents.h"
#include "windowbehaviour.h"
#include "windowplacement.h"

#include "platform/livephotoview.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace jiyu::ui {

namespace {

constexpr int columnWidth = windowContentSize.width() - 2 * columnSideMargin;

// Titled, closable and minimisable; never resized or maximised.
QMainWindow *makeWindow(QMenuBar *menuBar)
{
    auto *window = new QMainWindow;
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                           | Qt::WindowMinimizeButtonHint);
    window->setWindowTitle(QStringLiteral("霁屿"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    if (menuBar)
        window->setMenuBar(menuBar);
    return window;
}

QLabel *makeHeading()
{
    auto *heading = new QLabel(QStringLiteral("把 Live 存入苹果「照片」"));
    QFont headingFont = QApplication::font();
    headingFont.setWeight(QFont::DemiBold);
    // In proportion to the body text, as long as the one line fits the column.
    for (int px = headingPixelSizeFor(QApplication::font());; --px) {
        headingFont.setPixelSize(px);
        if (px <= headingPixelSize || QFontMetrics(headingFont).size(0, heading->text()).width() < columnWidth)
            break;
    }
    heading->setFont(headingFont);
    return heading;
}

QLabel *makeNote()
{
    auto *note = new QLabel(QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
    note->setWordWrap(true);
    return note;
}

void preparePreview(platform::LivePhotoView *preview)
{
    preview->setContentMode(platform::LivePhotoViewContentMode::aspectFit);
    preview->setFixedSize(previewSize);
    // Screen readers name the area; its text is the window's own.
    preview->setAccessibleName(QStringLiteral("实况照片预览"));
}

void wireButtons(const MainWindowParts &parts, QMainWindow *window)
{
    QObject::connect(parts.choose, &QPushButton::clicked, window, [action = parts.selectFolder] { action(); });
    QObject::connect(parts.save, &QPushButton::clicked, window, [action = parts.saveToPhotos] { action(); });
    parts.save->setEnabled(false);
}

// Room around the titles: the style's own margin leaves CJK text touching the
// bezel. Large fonts leave less room in the column: the padding gives way
// first, then the second button moves below the first.
QWidget *makeButtonRow(QPushButton *choose, QPushButton *save, WindowBehaviour *behaviour)
{
    const int titlesWidth = choose->sizeHint().width() + buttonSpacing + save->sizeHint().width();
    const int padding = std::clamp((columnWidth - titlesWidth) / 4, 0, buttonTitlePadding);
    for (QPushButton *button : {choose, save}) {
        button->setMinimumWidth(button->sizeHint().width() + 2 * padding);
        behaviour->addButton(button);
    }

    auto *buttonRow = new QWidget;
    auto *buttonLayout =
        new QBoxLayout(titlesWidth <= columnWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, buttonRow);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(buttonSpacing);
    buttonLayout->addWidget(choose);
    buttonLayout->addWidget(save);
    return buttonRow;
}

// Labels span the column so that they wrap at its width; the preview and the
// button row keep their own width on the left edge.
QVBoxLayout *makeColumn(QLabel *heading, QLabel *note, QWidget *preview, QLabel *message, QWidget *buttonRow)
{
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("column"));
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(rowSpacing);
    columnLayout->addWidget(heading);
    columnLayout->addWidget(note);
    columnLayout->addWidget(preview, 0, Qt::AlignLeft);
    columnLayout->addWidget(message);
    columnLayout->addWidget(buttonRow, 0, Qt::AlignLeft);
    return columnLayout;
}

// The column hangs from the top; nothing is pinned to the bottom, so a longer
// status text pushes the buttons down.
ContentArea *makeContent(QVBoxLayout *columnLayout, const MainWindowParts &parts)
{
    QWidget *column = columnLayout->parentWidget();
    auto *content = new ContentArea(column, columnLayout, parts.preview, parts.message, parts.statusTexts);
    content->setObjectName(QStringLiteral("content"));
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(columnSideMargin, columnTopMargin, columnSideMargin, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(column);
    contentLayout->addStretch(1);
    return content;
}

} // namespace

int headingPixelSizeFor(const QFont &body)
{
    // Points where the desktop gives them, else pixels at 96 per inch.
    const double points = body.pointSizeF() > 0 ? body.pointSizeF() : body.pixelSize() * 72.0 / 96.0;
    if (points <= referenceBodyPointSize)
        return headingPixelSize;
    return static_cast<int>(std::lround(headingPixelSize * points / referenceBodyPointSize));
}

QMainWindow *buildMainWindow(const MainWindowParts &parts)
{
    QMainWindow *window = makeWindow(parts.menuBar);
    auto *behaviour = new WindowBehaviour(window);
    QLabel *heading = makeHeading();
    QLabel *note = makeNote();
    preparePreview(parts.preview);
    wireButtons(parts, window);
    parts.message->setWordWrap(true);
    QWidget *buttonRow = makeButtonRow(parts.choose, parts.save, behaviour);
    QVBoxLayout *columnLayout = makeColumn(heading, note, parts.preview, parts.message, buttonRow);

    ContentArea *content = makeContent(columnLayout, parts);
    window->setCentralWidget(content);
    // Tab follows the window's order, top to bottom and left to right: the
    // preview (once it shows a Live Photo), then choose, then save.
    QWidget::setTabOrder(parts.preview, parts.choose);
    QWidget::setTabOrder(parts.choose, parts.save);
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
    // A window manager slowed down by a busy machine answers after the wait,
    // and the frame it draws once the window is mapped may differ: the window
    // is fitted and placed again for it.
    if (content) {
        watchFrameExtents(window, [content = QPointer<ContentArea>(content)](const QMargins &known) {
            if (content)
                content->frameKnown(known);
        });
    }
    // The window's own layout first, so that its menu bar counts; then the
    // column fitted to what the screen leaves, and the window's size again.
    window->layout()->activate();
    if (content) {
        content->expectFrame(frame);
        content->fit();
    }
    window->layout()->activate();
    centreOnScreen(window, frame);
    window->show();
}

} // namespace jiyu::ui
