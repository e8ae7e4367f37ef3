/*
 * Makes a window's push buttons answer Return and Enter, keeps the focus ring showing once the
 * window is shown, and colours the dimmer labels from their surroundings' palette. Each add method
 * installs this object as an event filter on its widget; eventFilter tells the cases apart by
 * event type, and applySecondaryColour serves both the first add and later palette or parent
 * changes.
 */
#include "windowbehaviour.h"

#include "contrast.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace jiyu::ui {

void WindowBehaviour::addButton(QPushButton *button)
{
    button->installEventFilter(this);
}

void WindowBehaviour::showFocusRingWhenShown(QWidget *window)
{
    window->installEventFilter(this);
}

void WindowBehaviour::addSecondaryLabel(QLabel *label)
{
    label->installEventFilter(this);
    applySecondaryColour(label);
}

bool WindowBehaviour::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow()) {
        static_cast<QWidget *>(watched)->setAttribute(Qt::WA_KeyboardFocusChange);
    } else if (event->type() == QEvent::KeyPress) {
        auto *button = qobject_cast<QPushButton *>(watched);
        const auto *key = static_cast<QKeyEvent *>(event);
        // Only a bare key counts: the keypad modifier is ignored so that keypad Enter works, while
        // Shift+Return passes on.
        if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (button->isEnabled() && !key->isAutoRepeat())
                button->animateClick();
            // Consumed even when disabled or auto-repeating, so holding Return clicks once.
            return true;
        }
    } else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
        if (auto *label = qobject_cast<QLabel *>(watched))
            applySecondaryColour(label);
    }
    return false;
}

void WindowBehaviour::applySecondaryColour(QLabel *label)
{
    // The surroundings' palette, not the label's: the label's own text
    // colour is the one set here.
    const QPalette surroundings =
        label->parentWidget() ? label->parentWidget()->palette() : QApplication::palette(label);
    const QColor colour = secondaryTextColour(surroundings);
    QPalette palette = label->palette();
    // Setting the palette sends the label another PaletteChange, which comes back through this
    // filter; returning when the colour already matches ends that loop.
    if (palette.color(QPalette::Active, QPalette::WindowText) == colour
        && palette.color(QPalette::Inactive, QPalette::WindowText) == colour)
        return;
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

} // namespace jiyu::ui
