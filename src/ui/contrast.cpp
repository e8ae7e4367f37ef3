/*
 * Computes WCAG 2 contrast from sRGB relative luminance and picks the secondary text colour: the
 * placeholder colour composited over the window background, kept if it reaches the ratio, else
 * blended towards the main text colour by a binary search for the smallest blend that reaches it.
 */
#include "contrast.h"

#include <QPalette>

#include <algorithm>
#include <cmath>

namespace jiyu::ui {

namespace {

double relativeLuminance(const QColor &colour)
{
    // Linearises an sRGB channel in 0..1: values up to 0.04045 scale linearly, higher ones follow
    // the 2.4 power curve.
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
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

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The 0.05 offset keeps the ratio finite: two equal colours give 1, black against white gives
    // 1.05 / 0.05 = 21.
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
    // Twenty-four halvings narrow the step far below one 8-bit channel level; high only ever holds
    // a passing blend, or 1, the text colour that passed above.
    for (int i = 0; i < 24; ++i) {
        const double mid = (low + high) / 2;
        (contrastRatio(blend(dim, text, mid), background) >= minimumTextContrast ? high : low) = mid;
    }
    return blend(dim, text, high);
}

} // namespace jiyu::ui
