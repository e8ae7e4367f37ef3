// Renders the window as a person sees it at launch into a PNG, for the README.
// Usage: jiyu-screenshot OUT.png [light|dark] [POINT_SIZE] [FOLDER]
// The scale factor comes from QT_SCALE_FACTOR like for any Qt program;
// POINT_SIZE stands for the desktop's font size (16.5 or 19 for large text,
// 0 for the default). With FOLDER the picture shows that folder chosen and its
// pair verified, after the movie that verification plays.
#include "application.h"
#include "run.h"

#include "controller/kelvane.h"
#include "domain/statusmessages.h"
#include "platform/foldersheet.h"

#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <algorithm>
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
    p.setColor(QPalette::PlaceholderText, QColor(230, 230, 230, 128));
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

// Confirms one folder as soon as it is shown, as a person choosing it would.
class ChosenFolderSheet final : public jiyu::platform::FolderSheet {
public:
    explicit ChosenFolderSheet(std::filesystem::path folder) : folder_(std::move(folder)) {}
    void chooseFolder(QWidget *, const QString &, Completion completion) override
    {
        QTimer::singleShot(0, [folder = folder_, completion = std::move(completion)] { completion(folder); });
    }

private:
    std::filesystem::path folder_;
};

// Waits for the window as a person sees it, verifies FOLDER when given,
// writes the picture; the process's status says whether it was written.
int capture(int argc, char **argv, jiyu::controller::Kelvane &controller)
{
    QMainWindow *window = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *main = qobject_cast<QMainWindow *>(w))
            window = main;
    }
    if (!window || !QTest::qWaitForWindowExposed(window))
        return 1;
    QTest::qWait(200);
    if (argc > 4) {
        controller.selectFolder();
        const QString verified = jiyu::domain::statusText(jiyu::domain::StatusMessage::verified);
        const auto labels = window->findChildren<QLabel *>();
        const auto shows = [&] {
            return std::any_of(labels.begin(), labels.end(), [&](QLabel *l) { return l->text() == verified; });
        };
        if (!QTest::qWaitFor(shows, 30000)) {
            std::fprintf(stderr, "%s: the pair was not verified\n", argv[4]);
            return 1;
        }
        QTest::qWait(6000); // the movie that verification plays, and back to the still
    }
    if (!window->grab().save(QString::fromLocal8Bit(argv[1])))
        return 1;
    std::printf("%s: %dx%d logical, device pixel ratio %.1f\n", argv[1], window->width(), window->height(),
                window->devicePixelRatioF());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: jiyu-screenshot OUT.png [light|dark] [POINT_SIZE] [FOLDER]\n");
        return 2;
    }
    // The program users start, with the look and the folder asked for.
    jiyu::app::RunHooks hooks;
    hooks.beforeLaunch = [argc, argv](jiyu::app::Application &) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        const bool dark = argc > 2 && qstrcmp(argv[2], "dark") == 0;
        QApplication::setPalette(dark ? darkFusionPalette() : QApplication::style()->standardPalette());
        if (argc > 3 && QByteArray(argv[3]).toDouble() > 0) {
            QFont font = QApplication::font();
            font.setPointSizeF(QByteArray(argv[3]).toDouble());
            QApplication::setFont(font);
        }
    };
    if (argc > 4) {
        const std::filesystem::path folder(argv[4]);
        hooks.adjustServices = [folder](jiyu::platform::PlatformServices &services) {
            services.makeFolderSheet = [folder] { return std::make_shared<ChosenFolderSheet>(folder); };
        };
    }
    hooks.afterFirstFrame = [argc, argv](jiyu::app::LinuxServices &, jiyu::controller::Kelvane &controller) {
        QTimer::singleShot(0, [argc, argv, &controller] { QCoreApplication::exit(capture(argc, argv, controller)); });
    };
    return jiyu::app::run(argc, argv, hooks);
}
