#pragma once

#include <QObject>

class QLabel;
class QPushButton;
class QWidget;

namespace jiyu::ui {

// Return (and Enter) press the focused button as Space does: outside a dialog
// Qt's push buttons answer Space only. The dimmer labels take their colour
// again whenever the palette around them changes (a switch to a dark theme).
class WindowBehaviour final : public QObject {
public:
    Q_DISABLE_COPY_MOVE(WindowBehaviour)
    using QObject::QObject;

    void addButton(QPushButton *button);

    // Styles draw a button's focus ring only in a window marked as driven by
    // the keyboard, and showing a window clears that mark; set again once it
    // is shown, the focused button shows its ring from the first frame.
    void showFocusRingWhenShown(QWidget *window);

    void addSecondaryLabel(QLabel *label);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static void applySecondaryColour(QLabel *label);
};

} // namespace jiyu::ui
