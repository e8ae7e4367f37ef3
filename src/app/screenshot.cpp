// Renders the window as a person sees it at launch into a PNG, for the README.
// Usage: jiyu-screenshot OUT.png [light|dark]
// The scale factor comes from QT_SCALE_FACTOR like for any Qt program.
#include "application.h"
#include "linuxservices.h"

#include "core/kelvane.h"

#include <QMainWindow>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <cstdio>

namespace {

QPalette darkFusionPalette()
{
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), disabled(127, 127, 127);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, QColor(160, 160, 165));
    p.setColor(QPalette::Button, QColor(60, 60, 64));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Light, QColor(80, 80, 84));
    p.setColor(QPalette::Midlight, QColor(70, 70, 74));
    p.setColor(QPalette::Mid, QColor(50, 50, 54));
    p.setColor(QPalette::Dark, QColor(25, 25, 27));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: jiyu-screenshot OUT.png [light|dark]\n");
        return 2;
    }
    jiyu::app::Application app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const bool dark = argc > 2 && qstrcmp(argv[2], "dark") == 0;
    QApplication::setPalette(dark ? darkFusionPalette() : QApplication::style()->standardPalette());

    jiyu::app::LinuxServices services;
    jiyu::core::Kelvane controller(services.services());
    controller.applicationDidFinishLaunching();
    QMainWindow *window = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *main = qobject_cast<QMainWindow *>(w))
            window = main;
    }
    if (!window || !QTest::qWaitForWindowExposed(window))
        return 1;
    QTest::qWait(200);
    if (!window->grab().save(QString::fromLocal8Bit(argv[1])))
        return 1;
    std::printf("%s: %dx%d logical, device pixel ratio %.1f\n", argv[1], window->width(), window->height(),
                window->devicePixelRatioF());
    return 0;
}
