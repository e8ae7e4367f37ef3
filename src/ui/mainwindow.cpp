#include "mainwindow.h"

#include "platform/livephotoview.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace jiyu::ui {

namespace {

// The palette's dimmer text role, so the colour follows a dark palette too.
void useSecondaryTextColour(QLabel *label)
{
    label->setForegroundRole(QPalette::PlaceholderText);
}

} // namespace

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

    auto *heading = new QLabel(QStringLiteral("把 Live 存入苹果「照片」"));
    QFont headingFont = QApplication::font();
    headingFont.setPixelSize(headingPixelSize);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);

    auto *note = new QLabel(QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
    note->setWordWrap(true);
    useSecondaryTextColour(note);

    parts.preview->setContentMode(platform::LivePhotoViewContentMode::aspectFit);
    parts.preview->setFixedSize(previewSize);

    QObject::connect(parts.choose, &QPushButton::clicked, window, [action = parts.selectFolder] { action(); });
    QObject::connect(parts.save, &QPushButton::clicked, window, [action = parts.saveToPhotos] { action(); });
    parts.save->setEnabled(false);

    parts.message->setWordWrap(true);
    useSecondaryTextColour(parts.message);

    // Room around the titles: the style's own margin leaves CJK text touching
    // the bezel.
    for (QPushButton *button : {parts.choose, parts.save})
        button->setMinimumWidth(button->sizeHint().width() + 2 * buttonTitlePadding);

    auto *buttonRow = new QWidget;
    auto *buttonLayout = new QHBoxLayout(buttonRow);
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
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    content->setFixedSize(windowContentSize);
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(columnSideMargin, columnTopMargin, columnSideMargin, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(column);
    contentLayout->addStretch(1);

    window->setCentralWidget(content);
    // The content keeps its size; a menu bar inside the window adds to it.
    window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    return window;
}

} // namespace jiyu::ui
