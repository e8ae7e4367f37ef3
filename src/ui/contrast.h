#pragma once

#include <QColor>

class QPalette;

namespace jiyu::ui {

// WCAG AA for body text.
inline constexpr double minimumTextContrast = 4.5;

// The dimmer text colour of the note and the status label: the palette's
// placeholder colour, darkened or lightened towards the main text colour just
// enough to reach minimumTextContrast against the window background.
QColor secondaryTextColour(const QPalette &palette);

// WCAG 2 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor &a, const QColor &b);

} // namespace jiyu::ui
