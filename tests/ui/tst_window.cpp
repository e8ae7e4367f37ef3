#include "app/application.h"
#include "app/quietrun.h"
#include "support/doubles.h"
#include "support/kelvaneprobe.h"
#include "ui/dialogfoldersheet.h"
#include "ui/mainwindow.h"
#include "ui/windowplacement.h"

#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

using jiyu::controller::Kelvane;
using jiyu::controller::KelvaneProbe;
using jiyu::domain::StatusMessage;
using jiyu::domain::statusText;
using jiyu::testing::FakePlatform;
namespace fs = std::filesystem;
namespace platform = jiyu::platform;

namespace {

QRect inContent(const Kelvane &k, const QWidget *w)
{
    const QWidget *content = KelvaneProbe::window(k)->centralWidget();
    return QRect(w->mapTo(content, QPoint(0, 0)), w->size());
}

QLabel *labelWithText(QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

struct Launched {
    FakePlatform fakes;
    std::unique_ptr<Kelvane> k;
    Launched()
    {
        fakes.realView = true;
        k = std::make_unique<Kelvane>(fakes.services());
        k->applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(KelvaneProbe::window(*k)));
    }
};

// What is wrong with the window's layout, or empty: rows clipped, cut off by
// their row, overlapping, or the window outside the screen's available area.
QString layoutFault(const Kelvane &k, bool defaultFont, bool justLaunched)
{
    QMainWindow *window = KelvaneProbe::window(k);
    QWidget *content = window->centralWidget();
    // The full preview wherever the screen has room for it, and then the
    // content as the layout draws it; on a shorter screen a smaller preview
    // of the same proportions, never below the floor.
    const QSize preview = KelvaneProbe::preview(k)->size();
    const bool fullPreview = preview == QSize(380, 360);
    // Shorter only where the screen has no more room for the window (give or
    // take the rounding of a frame measured in pixels at a fractional scale).
    const bool screenFull = window->frameGeometry().height() >= jiyu::ui::availableArea(window->screen()).height() - 4;
    if (content->width() != 450
        || (fullPreview && ((content->height() < 660 && !screenFull) || (defaultFont && content->height() > 660))))
        return QStringLiteral("content %1x%2, frame %3 high in %4")
            .arg(content->width())
            .arg(content->height())
            .arg(window->frameGeometry().height())
            .arg(jiyu::ui::availableArea(window->screen()).height());
    if (!fullPreview
        && (preview.height() > 360 || preview.height() < jiyu::ui::minimumPreviewHeight
            || qAbs(preview.width() * 360 - preview.height() * 380) > 380))
        return QStringLiteral("preview %1x%2").arg(preview.width()).arg(preview.height());

    QLabel *heading = labelWithText(window, QStringLiteral("把 Live 存入苹果「照片」"));
    QLabel *note =
        labelWithText(window, QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
    const QList<QWidget *> parts{heading,
                                 note,
                                 KelvaneProbe::preview(k),
                                 KelvaneProbe::message(k),
                                 KelvaneProbe::choose(k),
                                 KelvaneProbe::save(k)};
    const QRect inside = window->rect();
    QList<QRect> rects;
    for (QWidget *part : parts) {
        const QRect r(part->mapTo(window, QPoint(0, 0)), part->size());
        const QString what = QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                                 .arg(QString::fromLatin1(part->metaObject()->className()))
                                 .arg(r.x())
                                 .arg(r.y())
                                 .arg(r.width())
                                 .arg(r.height())
                                 .arg(inside.width())
                                 .arg(inside.height());
        if (!part->isVisible() || !inside.contains(r))
            return what + QStringLiteral(": not inside the window");
        if (!part->parentWidget()->rect().contains(part->geometry()))
            return what + QStringLiteral(": sticks out of its row");
        // Not clipped: the size the part needs for its text.
        if (auto *label = qobject_cast<QLabel *>(part)) {
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            if (label->height() < needed || (!label->wordWrap() && label->width() < label->sizeHint().width()))
                return what + QStringLiteral(": clipped, needs height %1").arg(needed);
        } else if (qobject_cast<QPushButton *>(part)) {
            if (part->width() < part->sizeHint().width() || part->height() < part->sizeHint().height())
                return what + QStringLiteral(": clipped");
        }
        for (int i = 0; i < rects.size(); ++i) {
            if (rects[i].intersects(r))
                return what + QStringLiteral(": overlaps row %1").arg(i);
        }
        rects.append(r);
    }

    const QRect available = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    const QString where = QStringLiteral("window %1,%2 %3x%4 in %5,%6 %7x%8")
                              .arg(frame.x())
                              .arg(frame.y())
                              .arg(frame.width())
                              .arg(frame.height())
                              .arg(available.x())
                              .arg(available.y())
                              .arg(available.width())
                              .arg(available.height());
    // The whole window on the screen, unless even the smallest preview
    // cannot make it fit: then its title bar.
    if (frame.height() > available.height() && preview.height() > jiyu::ui::minimumPreviewHeight)
        return where + QStringLiteral(": taller than the available area with a preview of %1").arg(preview.height());
    if (frame.top() < available.top() || frame.left() < available.left()
        || (frame.height() <= available.height() && frame.bottom() > available.bottom())
        || (frame.width() <= available.width() && frame.right() > available.right()))
        return where + QStringLiteral(": leaves the available area");
    // In the screen's own pixels too, where the test names them: at a
    // fractional scale Qt rounds the screen's logical size up (1024 pixels
    // at 1.5 are 683 logical), and a window fitted to that ended a pixel
    // below the screen.
    const QList<QByteArray> pixels = qgetenv("JIYU_SCREEN_PIXELS").split('x');
    if (pixels.size() == 2 && frame.height() <= available.height()) {
        const qreal ratio = window->devicePixelRatioF();
        const double bottom = (frame.y() + frame.height()) * ratio, right = (frame.x() + frame.width()) * ratio;
        if (bottom > pixels[1].toDouble() + 1e-6 || right > pixels[0].toDouble() + 1e-6)
            return where
                + QStringLiteral(": ends at %1,%2 in a screen of %3x%4 pixels")
                      .arg(right)
                      .arg(bottom)
                      .arg(QString::fromLatin1(pixels[0]), QString::fromLatin1(pixels[1]));
    }
    // Placed before the platform adds its frame: centred up to the frame's width.
    const int slack = 1 + std::max(frame.width() - window->width(), frame.height() - window->height());
    if (justLaunched && frame.width() <= available.width() && frame.height() <= available.height()
        && (qAbs(frame.center().x() - available.center().x()) > slack
            || qAbs(frame.center().y() - available.center().y()) > slack))
        return where + QStringLiteral(": not centred");
    return {};
}

// The states a person sees, reached through the controller's own flows.
enum class State { launch, verified, saved, refused };

// A launched controller with a folder holding one pair.
struct Driven {
    FakePlatform fakes;
    std::unique_ptr<Kelvane> k;
    QTemporaryDir dir;

    explicit Driven(bool realView = false)
    {
        fakes.realView = realView;
        k = std::make_unique<Kelvane>(fakes.services());
        k->applicationDidFinishLaunching();
        std::ofstream(fs::path(dir.path().toStdString()) / "A.jpg") << "x";
        std::ofstream(fs::path(dir.path().toStdString()) / "A.mov") << "x";
    }
    ~Driven()
    {
        QCoreApplication::processEvents();
        k.reset();
    }

    QString text() const { return KelvaneProbe::message(*k)->text(); }

    void verify()
    {
        QTest::mouseClick(KelvaneProbe::choose(*k), Qt::LeftButton);
        fakes.sheets.back()->finish(fs::path(dir.path().toStdString()));
        const auto &request = fakes.verifier.requests.back();
        fakes.verifier.answer(0, jiyu::testing::makeLivePhoto(request.pair));
        QTRY_COMPARE(text(), statusText(StatusMessage::verified));
    }

    void driveTo(State state)
    {
        if (state == State::launch)
            return;
        verify();
        if (state == State::verified)
            return;
        QTest::mouseClick(KelvaneProbe::save(*k), Qt::LeftButton);
        if (state == State::refused) {
            fakes.library.answerAccess(0, platform::PhotoAccess::denied);
            QTRY_COMPARE(text(), statusText(StatusMessage::accessDenied));
            return;
        }
        fakes.library.answerAccess(0, platform::PhotoAccess::granted);
        QTRY_COMPARE(fakes.library.saves.size(), std::size_t(1));
        fakes.library.finishSave(0, platform::SaveResult::saved("/library/assets/u/A.jpg"));
        QTRY_COMPARE(text(), statusText(StatusMessage::saved));
    }
};

// Counts the layout requests delivered anywhere in the application.
class LayoutRequests final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            ++count;
        return false;
    }
};

// Where the window manager has the window's whole frame (title bar and
// borders included) at the moment the window is first exposed, just before
// its first paint, asked of the X server itself: the frame extents it set and
// the content's place on the root window.
class FirstExposure final : public QObject {
public:
    std::optional<QRect> frame;

    static QRect frameOf(QWindow *window)
    {
        const QMargins margins = window->frameMargins();
        const QPoint origin = window->mapToGlobal(QPoint(0, 0));
        return QRect(origin, window->size()).marginsAdded(margins);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Expose || frame)
            return false;
        auto *window = qobject_cast<QWindow *>(watched);
        if (!window || !window->isExposed())
            return false;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMainWindow *>(widget) && widget->windowHandle() == window)
                frame = frameOf(window);
        }
        return false;
    }
};

// The window manager's frame around the window, and the screen, in the
// screen's own pixels as the X server has them: the frame is the window that
// holds ours as a child of the root. Logical coordinates at a fractional
// scale (144 dpi is 1.5) round away the pixel that a frame may stick out by.
struct FramePixels {
    QRect frame;
    QSize screen;
};

std::optional<FramePixels> frameInScreenPixels(QWidget *window)
{
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    auto id = xcb_window_t(window->winId());
    for (;;) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
        if (!tree)
            return std::nullopt;
        const bool top = tree->parent == tree->root;
        const xcb_window_t parent = tree->parent, root = tree->root;
        std::free(tree);
        if (top) {
            xcb_get_geometry_reply_t *geometry =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
            xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
                connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr);
            xcb_get_geometry_reply_t *screen =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr);
            std::optional<FramePixels> found;
            if (geometry && origin && screen)
                found = FramePixels{
                    QRect(origin->dst_x - geometry->border_width, origin->dst_y - geometry->border_width,
                          geometry->width + 2 * geometry->border_width, geometry->height + 2 * geometry->border_width),
                    QSize(screen->width, screen->height)};
            std::free(geometry);
            std::free(origin);
            std::free(screen);
            return found;
        }
        id = parent;
    }
}

} // namespace
Q_DECLARE_METATYPE(State)
namespace {

QPalette darkPalette()
{
    QPalette p;
    const QColor window(45, 45, 48), text(230, 230, 230);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(30, 30, 32));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(60, 60, 64));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, QColor(230, 230, 230, 128));
    return p;
}

} // namespace

class TestWindow final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testWindowIsFixedAndTitled()
    {
        Launched l;
        QMainWindow *window = KelvaneProbe::window(*l.k);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("霁屿"));
        QCOMPARE(window->centralWidget()->size(), QSize(450, 660));
        QCOMPARE(window->minimumSize(), window->maximumSize());
        // A menu bar inside the window adds to the content, never takes from it.
        QCOMPARE(window->height(), 660 + (window->menuBar()->isNativeMenuBar() ? 0 : window->menuBar()->height()));
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));

        window->resize(800, 900);
        QCoreApplication::processEvents();
        QCOMPARE(window->centralWidget()->size(), QSize(450, 660));
    }

    void testColumnGeometry()
    {
        Launched l;
        const Kelvane &k = *l.k;
        QWidget *content = KelvaneProbe::window(k)->centralWidget();
        QWidget *column = content->findChild<QWidget *>(QStringLiteral("column"));
        QVERIFY(column);
        QCOMPARE(inContent(k, column).topLeft(), QPoint(30, 26));
        QCOMPARE(column->width(), 390);

        QLabel *heading = labelWithText(content, QStringLiteral("把 Live 存入苹果「照片」"));
        QLabel *note =
            labelWithText(content, QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
        QVERIFY(heading && note);
        QCOMPARE(heading->font().pixelSize(), 22);
        QCOMPARE(heading->font().weight(), QFont::DemiBold);
        QVERIFY(!heading->wordWrap());
        QVERIFY(note->wordWrap());

        QWidget *preview = KelvaneProbe::preview(k);
        QLabel *message = KelvaneProbe::message(k);
        QWidget *buttons = KelvaneProbe::choose(k)->parentWidget();
        const QList<QWidget *> rows{heading, note, preview, message, buttons};
        for (QWidget *row : rows)
            QCOMPARE(inContent(k, row).x(), 30);
        for (int i = 1; i < rows.size(); ++i)
            QCOMPARE(inContent(k, rows[i]).top(), inContent(k, rows[i - 1]).bottom() + 1 + 16);
        QCOMPARE(preview->size(), QSize(380, 360));

        const QRect choose = inContent(k, KelvaneProbe::choose(k));
        const QRect save = inContent(k, KelvaneProbe::save(k));
        QCOMPARE(save.left(), choose.right() + 1 + 12);
        QCOMPARE(choose.top(), save.top());
        QVERIFY(save.right() < 30 + 390);
    }

    void initTestCase()
    {
        systemFont_ = QApplication::font();
        systemPalette_ = QApplication::palette();
    }

    void cleanup()
    {
        QApplication::setFont(systemFont_);
        QApplication::setPalette(systemPalette_);
    }

    // Chinese lines are drawn by the face fontconfig prefers for Chinese, not
    // through a fallback looked up behind the desktop's Latin face; the
    // heading, set in its own size and weight, keeps that face.
    void testChineseFaceComesFirst()
    {
        if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
            QSKIP("no font for Simplified Chinese is installed");
        const QStringList families = QApplication::font().families();
        QVERIFY(!families.isEmpty());
        QVERIFY2(QFontDatabase::writingSystems(families.first()).contains(QFontDatabase::SimplifiedChinese),
                 qPrintable(families.join(QStringLiteral(", "))));
        Launched l;
        QLabel *heading = labelWithText(KelvaneProbe::window(*l.k), QStringLiteral("把 Live 存入苹果「照片」"));
        QVERIFY(heading);
        QCOMPARE(QFontInfo(heading->font()).family(), families.first());
        QCOMPARE(QFontInfo(KelvaneProbe::message(*l.k)->font()).family(), families.first());
    }

    // The note and the status label: dimmer than the heading, yet readable
    // (WCAG AA, 4.5:1) on the window's background, at launch and after the
    // desktop switches between light and dark.
    void testSecondaryTextContrast_data()
    {
        QTest::addColumn<QPalette>("atLaunch");
        QTest::addColumn<QPalette>("later");
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        const QPalette fusionLight = fusion->standardPalette();
        QTest::newRow("light") << fusionLight << fusionLight;
        QTest::newRow("dark") << darkPalette() << darkPalette();
        QTest::newRow("light, then dark") << fusionLight << darkPalette();
        QTest::newRow("dark, then light") << darkPalette() << fusionLight;
    }

    void testSecondaryTextContrast()
    {
        QFETCH(QPalette, atLaunch);
        QFETCH(QPalette, later);
        QApplication::setPalette(atLaunch);
        Launched l;
        QMainWindow *window = KelvaneProbe::window(*l.k);
        QApplication::setPalette(later);
        QCoreApplication::processEvents();

        QLabel *heading = labelWithText(window, QStringLiteral("把 Live 存入苹果「照片」"));
        QLabel *note =
            labelWithText(window, QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
        const QColor background = window->palette().color(QPalette::Window);
        QCOMPARE(background, later.color(QPalette::Window));
        const double headingContrast =
            jiyu::ui::contrastRatio(heading->palette().color(heading->foregroundRole()), background);
        for (QLabel *label : {note, KelvaneProbe::message(*l.k)}) {
            const QColor colour = label->palette().color(QPalette::Active, label->foregroundRole());
            QCOMPARE(colour.alpha(), 255);
            const double contrast = jiyu::ui::contrastRatio(colour, background);
            QVERIFY2(contrast >= 4.5,
                     qPrintable(QStringLiteral("%1 on %2: %3:1").arg(colour.name(), background.name()).arg(contrast)));
            QVERIFY2(contrast < headingContrast - 1, qPrintable(QStringLiteral("not dimmer: %1").arg(contrast)));
            QCOMPARE(label->palette().color(QPalette::Inactive, label->foregroundRole()), colour);
        }
    }

    // Every row fits the window whatever the scale (one process per scale,
    // QT_SCALE_FACTOR, on a 1280x1024 screen: see tests/CMakeLists.txt) and the
    // desktop's font size: nothing clipped, nothing overlapping, the window
    // inside the screen's available area where that area can hold it and its
    // title bar inside it always.
    void testLayoutHoldsAtAnyScaleAndFont_data()
    {
        QTest::addColumn<double>("pointSize"); // 0: the system's default
        QTest::addColumn<State>("state");
        const QByteArray scale = qgetenv("QT_SCALE_FACTOR").isEmpty() ? QByteArray("1") : qgetenv("QT_SCALE_FACTOR");
        const std::pair<const char *, State> states[] = {{"launch", State::launch},
                                                         {"verified", State::verified},
                                                         {"saved", State::saved},
                                                         {"access denied", State::refused}};
        for (double points : {0.0, 16.5, 19.0}) {
            for (const auto &[name, state] : states) {
                const QByteArray font = points == 0 ? QByteArray("default font") : QByteArray::number(points) + " pt";
                QTest::newRow(QByteArray("scale " + scale + ", " + font + ", " + name).constData()) << points << state;
            }
        }
    }

    void testLayoutHoldsAtAnyScaleAndFont()
    {
        QFETCH(double, pointSize);
        QFETCH(State, state);
        if (pointSize > 0) {
            QFont font = QApplication::font();
            font.setPointSizeF(pointSize);
            QApplication::setFont(font);
        }
        Driven d;
        QMainWindow *window = KelvaneProbe::window(*d.k);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        d.driveTo(state);
        // The window follows a taller status once the layouts have run.
        QTRY_COMPARE(layoutFault(*d.k, pointSize == 0, state == State::launch), QString());
    }

    // Under a window manager that frames the window with a title bar (run by
    // tests/window_manager.sh on each screen of the fit table): the whole
    // frame is on the screen from the first frame on, and the window neither
    // moves nor changes size after it.
    void testWholeFrameOnScreenFromTheFirstFrame_data()
    {
        QTest::addColumn<double>("pointSize"); // 0: the system's default
        QTest::addColumn<bool>("lateWindowManager");
        for (double points : {0.0, 16.5, 19.0})
            QTest::newRow(points == 0 ? "default font" : QByteArray::number(points).append(" pt").constData())
                << points << false;
        // A window manager too busy to answer the frame request in time (a
        // loaded machine): it is stopped until the window has been shown, so
        // the window is first fitted for a usual title bar and has to be
        // fitted and placed again once the real frame is known.
        QTest::newRow("default font, late window manager") << 0.0 << true;
    }

    void testWholeFrameOnScreenFromTheFirstFrame()
    {
        QFETCH(double, pointSize);
        QFETCH(bool, lateWindowManager);
        if (QGuiApplication::platformName() != QLatin1String("xcb")
            || qEnvironmentVariableIsEmpty("JIYU_WINDOW_MANAGER"))
            QSKIP("needs an X screen with a window manager drawing title bars: run under tests/window_manager.sh");
        const pid_t windowManager = pid_t(qEnvironmentVariableIntValue("JIYU_WINDOW_MANAGER_PID"));
        if (lateWindowManager && windowManager <= 0)
            QSKIP("needs the window manager's process (JIYU_WINDOW_MANAGER_PID, set by tests/window_manager.sh)");
        if (pointSize > 0) {
            QFont font = QApplication::font();
            font.setPointSizeF(pointSize);
            QApplication::setFont(font);
        }
        FirstExposure first;
        QCoreApplication::instance()->installEventFilter(&first);
        const auto uninstall = qScopeGuard([&] { QCoreApplication::instance()->removeEventFilter(&first); });
        FakePlatform fakes;
        Kelvane k(fakes.services());
        if (lateWindowManager) {
            QCOMPARE(::kill(windowManager, SIGSTOP), 0);
            const auto resume = qScopeGuard([windowManager] { ::kill(windowManager, SIGCONT); });
            k.applicationDidFinishLaunching();
        } else {
            k.applicationDidFinishLaunching();
        }
        QMainWindow *window = KelvaneProbe::window(k);
        QTRY_VERIFY(first.frame.has_value());
        const QRect available = window->screen()->availableGeometry();
        const auto where = [&available](const QRect &frame) {
            return QStringLiteral("frame %1,%2 %3x%4 in %5,%6 %7x%8")
                .arg(frame.x())
                .arg(frame.y())
                .arg(frame.width())
                .arg(frame.height())
                .arg(available.x())
                .arg(available.y())
                .arg(available.width())
                .arg(available.height());
        };
        const bool systemDefaults = pointSize == 0 && qEnvironmentVariableIsEmpty("QT_FONT_DPI")
            && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME");
        // The window manager's late answer may reach the window after its
        // first paint: from then on it is fitted and placed for that frame.
        QRect shown = *first.frame;
        if (lateWindowManager) {
            QTRY_COMPARE(layoutFault(k, systemDefaults, false), QString());
            // Where the window manager's first move was answered.
            QTest::qWait(500);
            shown = FirstExposure::frameOf(window->windowHandle());
        }
        // A window manager that frames windows draws a title bar.
        QVERIFY2(shown.top() < window->mapToGlobal(QPoint(0, 0)).y(), qPrintable(where(shown)));
        QTest::qWait(500);
        const QRect settled = FirstExposure::frameOf(window->windowHandle());
        if (settled.height() <= available.height()) {
            // The first paint showed the whole frame where it stays.
            QVERIFY2(available.contains(shown), qPrintable(where(shown)));
            QCOMPARE(settled, shown);
        } else {
            // A screen too small even for the smallest preview (scale 2 or
            // 144 dpi fonts on 1280x1024, 19 pt): the title bar on it.
            // A pixel of slack for fractional scales (144 dpi is 1.5).
            QVERIFY2(settled.top() >= available.top() && settled.top() <= available.top() + 1
                         && settled.left() >= available.left(),
                     qPrintable(where(settled)));
        }
        // Centred across the screen where it lies, whatever the window
        // manager did with a window as tall as the screen.
        if (settled.width() < available.width())
            QVERIFY2(qAbs(settled.center().x() - available.center().x()) <= 2, qPrintable(where(settled)));
        // And in the screen's own pixels: not a pixel of the frame below or
        // beside the screen where the whole window fits on it (at 144 dpi
        // on 1280x1024 it once ended at y = 1025).
        const std::optional<FramePixels> pixels = frameInScreenPixels(window);
        QVERIFY(pixels);
        const QRect screenPixels(QPoint(0, 0), pixels->screen);
        const QRect &framePixels = pixels->frame;
        const QString inPixels = QStringLiteral("frame %1,%2 %3x%4 in pixels, screen %5x%6")
                                     .arg(framePixels.x())
                                     .arg(framePixels.y())
                                     .arg(framePixels.width())
                                     .arg(framePixels.height())
                                     .arg(screenPixels.width())
                                     .arg(screenPixels.height());
        if (framePixels.height() <= screenPixels.height())
            QVERIFY2(screenPixels.contains(framePixels), qPrintable(inPixels));
        else
            QVERIFY2(framePixels.top() >= 0 && framePixels.left() >= 0, qPrintable(inPixels));
        QCOMPARE(layoutFault(k, systemDefaults, settled == shown), QString());
    }

    // The window keeps its size whatever the status says (at 19 pt it once
    // went 833, 796, 833 px tall as texts changed), and inside it the status
    // label follows its text: a one-line text takes one line, a longer one
    // wraps in the column, and the button row sits right under it (the label
    // once kept the height of the tallest text, so one-line texts sat centred
    // in a two-line box and the buttons never moved).
    void testStatusTextsKeepTheWindowSize_data()
    {
        QTest::addColumn<double>("pointSize"); // 0: the system's default
        for (double points : {0.0, 16.5, 19.0})
            QTest::newRow(points == 0 ? "default font" : QByteArray::number(points).append(" pt").constData())
                << points;
    }

    void testStatusTextsKeepTheWindowSize()
    {
        QFETCH(double, pointSize);
        if (pointSize > 0) {
            QFont font = QApplication::font();
            font.setPointSizeF(pointSize);
            QApplication::setFont(font);
        }
        Launched l;
        QMainWindow *window = KelvaneProbe::window(*l.k);
        QLabel *message = KelvaneProbe::message(*l.k);
        QWidget *buttonRow = KelvaneProbe::choose(*l.k)->parentWidget();
        const auto *column = qobject_cast<QBoxLayout *>(buttonRow->parentWidget()->layout());
        QVERIFY(column);
        QTest::qWait(100);
        const QSize size = window->size();
        QLabel probe(QStringLiteral("验")); // one line of the label's font
        probe.setFont(message->font());
        probe.setWordWrap(true);
        const int oneLine = probe.heightForWidth(message->width());
        QSet<int> heights;
        int oneLiners = 0;
        for (StatusMessage id : jiyu::domain::allStatusMessages) {
            message->setText(statusText(id));
            const int own = message->heightForWidth(message->width());
            QTRY_COMPARE(message->height(), own);
            QCoreApplication::processEvents();
            QCOMPARE(window->size(), size);
            QCOMPARE(inContent(*l.k, buttonRow).top(), inContent(*l.k, message).bottom() + 1 + column->spacing());
            heights.insert(own);
            oneLiners += own == oneLine;
        }
        if (pointSize == 0) {
            // At default fonts most texts take one line and some two: the
            // buttons move with them, inside the unchanged 450x660.
            QCOMPARE(window->centralWidget()->size(), QSize(450, 660));
            QVERIFY2(oneLiners >= 5, qPrintable(QStringLiteral("%1 one-line texts").arg(oneLiners)));
            QVERIFY(heights.size() >= 2);
        }
    }

    // Keys on the focused button do what a click does; the choose button has
    // the keyboard at launch.
    void testKeysPressTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void testKeysPressTheFocusedButton()
    {
        QFETCH(int, key);
        Driven d;
        QMainWindow *window = KelvaneProbe::window(*d.k);
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(QApplication::focusWidget(), KelvaneProbe::choose(*d.k));
        // ... and shows it: the style draws the button's focus ring only in a
        // window marked as driven by the keyboard.
        QVERIFY(window->testAttribute(Qt::WA_KeyboardFocusChange));
        const QImage ringed = KelvaneProbe::choose(*d.k)->grab().toImage();
        window->setAttribute(Qt::WA_KeyboardFocusChange, false);
        QVERIFY(KelvaneProbe::choose(*d.k)->grab().toImage() != ringed);
        window->setAttribute(Qt::WA_KeyboardFocusChange);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QTRY_COMPARE(d.fakes.sheets.size(), std::size_t(1));
        QVERIFY(d.fakes.sheets.back()->begun);

        d.fakes.sheets.back()->finish(std::nullopt);
        d.verify();
        KelvaneProbe::save(*d.k)->setFocus();
        QTest::keyClick(KelvaneProbe::save(*d.k), Qt::Key(key));
        QTRY_COMPARE(d.fakes.library.accessRequests.size(), std::size_t(1));
        QCOMPARE(d.fakes.sheets.size(), std::size_t(2)); // the cancelled one and the verified pair's

        // A disabled button takes no key.
        QVERIFY(!KelvaneProbe::save(*d.k)->isEnabled());
        QTest::keyClick(KelvaneProbe::save(*d.k), Qt::Key(key));
        QTest::qWait(150);
        QCOMPARE(d.fakes.library.accessRequests.size(), std::size_t(1));
    }

    // Tab goes through the window in its order, top to bottom: the preview
    // (once it shows a Live Photo), then choose, then save, and round again
    // (it once ran choose, save, preview, against what the eye reads).
    void testTabFollowsTheWindowsOrder()
    {
        Driven d(true);
        QMainWindow *window = KelvaneProbe::window(*d.k);
        QVERIFY(QTest::qWaitForWindowActive(window));
        d.verify();
        QWidget *preview = KelvaneProbe::preview(*d.k);
        QCOMPARE(preview->focusPolicy(), Qt::StrongFocus);
        preview->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), preview);
        const QList<QWidget *> expected{KelvaneProbe::choose(*d.k), KelvaneProbe::save(*d.k), preview};
        QList<QWidget *> seen;
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen.append(QApplication::focusWidget());
        }
        QCOMPARE(seen, expected);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), KelvaneProbe::save(*d.k));
    }

    // A quick tap of Return on the choose button (pressed and released
    // before the chooser has the keyboard) pressed it twice and stacked two
    // choosers. One press, one chooser: a second one begun while the first is
    // up ends at once as cancelled, and the next after it opens normally.
    void testOneChooserPerWindow()
    {
        FakePlatform fakes;
        platform::PlatformServices services = fakes.services();
        int pressed = 0; // sheets the controller asked for: one per press
        services.makeFolderSheet = [&pressed] {
            ++pressed;
            return std::make_shared<jiyu::ui::DialogFolderSheet>();
        };
        Kelvane k(services);
        k.applicationDidFinishLaunching();
        QMainWindow *window = KelvaneProbe::window(k);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto shown = [window] {
            QList<QFileDialog *> up;
            for (QFileDialog *dialog : window->findChildren<QFileDialog *>()) {
                if (dialog->isVisible())
                    up.append(dialog);
            }
            return up;
        };
        const auto choosers = [&shown] { return shown().size(); };

        QPushButton *choose = KelvaneProbe::choose(k);
        QTest::keyPress(choose, Qt::Key_Return);
        QTest::keyRelease(choose, Qt::Key_Return, Qt::NoModifier, 10);
        k.selectFolder(); // the second press, before the first chooser took the keyboard
        // The key's press lands a moment later (the button animates it).
        QTRY_COMPARE(pressed, 2);
        QTest::qWait(50);
        QCOMPARE(choosers(), 1);
        QCOMPARE(KelvaneProbe::message(k)->text(), statusText(StatusMessage::introHint));

        shown().first()->reject();
        QTRY_COMPARE(choosers(), 0);
        k.selectFolder();
        QTRY_COMPARE(choosers(), 1);
        shown().first()->reject();
        QTRY_COMPARE(choosers(), 0);
    }

    // Qt's own chooser (no desktop chooser here): the files of a folder are
    // listed beside its subfolders, greyed and not selectable, so that the
    // pair can be seen; the columns speak Chinese; and there is no file-type
    // box, where Return would accept whatever folder is shown.
    void testQtChooserShowsTheFilesInChinese()
    {
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            if (oldConfig.isEmpty())
                qunsetenv("XDG_CONFIG_HOME");
            else
                qputenv("XDG_CONFIG_HOME", oldConfig);
        });
        QVERIFY(QDir(home.path()).mkdir(QStringLiteral("IMG_0001")));
        std::ofstream(fs::path(home.path().toStdString()) / "IMG_0001.JPG") << "x";
        std::ofstream(fs::path(home.path().toStdString()) / "IMG_0001.MOV") << "x";

        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        jiyu::ui::DialogFolderSheet sheet;
        std::vector<std::optional<fs::path>> answers;
        sheet.chooseFolder(&window, QStringLiteral("选择此文件夹"),
                           [&](std::optional<fs::path> folder) { answers.push_back(std::move(folder)); });
        QFileDialog *dialog = window.findChild<QFileDialog *>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());

        QAbstractProxyModel *model = dialog->proxyModel();
        QVERIFY(model);
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        QVERIFY(view);
        const auto row = [&](const QString &name) -> QModelIndex {
            const QModelIndex root = view->rootIndex();
            for (int r = 0; r < model->rowCount(root); ++r) {
                if (model->index(r, 0, root).data().toString() == name)
                    return model->index(r, 0, root);
            }
            return {};
        };
        QTRY_VERIFY(row(QStringLiteral("IMG_0001.JPG")).isValid());
        QVERIFY(row(QStringLiteral("IMG_0001.MOV")).isValid());
        const QModelIndex photo = row(QStringLiteral("IMG_0001.JPG"));
        const QModelIndex folder = row(QStringLiteral("IMG_0001"));
        QVERIFY(folder.isValid());
        QVERIFY(!(model->flags(photo) & Qt::ItemIsSelectable));
        QVERIFY(model->flags(folder) & Qt::ItemIsSelectable);
        QCOMPARE(folder.siblingAtColumn(2).data().toString(), QStringLiteral("文件夹"));
        QCOMPARE(photo.siblingAtColumn(2).data().toString(), QStringLiteral("JPG 文件"));
        QCOMPARE(model->headerData(3, Qt::Horizontal).toString(), QStringLiteral("修改日期"));
        QCOMPARE(photo.siblingAtColumn(3).data().toString().size(), qsizetype(16)); // yyyy-MM-dd HH:mm
        auto *types = dialog->findChild<QWidget *>(QStringLiteral("fileTypeCombo"));
        QVERIFY(types);
        QVERIFY(!types->isVisible());
        // Titled with the prompt; no file-type filter handed to any chooser
        // (the desktop's showed 所有文件 for a folder).
        QCOMPARE(dialog->windowTitle(), QStringLiteral("选择此文件夹"));
        QVERIFY2(dialog->nameFilters().isEmpty(), qPrintable(dialog->nameFilters().join(QLatin1Char(';'))));
        // Every place in the side bar shows its whole name ("home" was cut
        // off at 70 px).
        auto *places = dialog->findChild<QListView *>(QStringLiteral("sidebar"));
        QVERIFY(places);
        QTRY_VERIFY(places->model()->rowCount() > 0);
        for (int r = 0; r < places->model()->rowCount(); ++r) {
            const QModelIndex place = places->model()->index(r, 0);
            const QString name = place.data().toString();
            const int needed = places->sizeHintForIndex(place).width();
            QVERIFY2(places->viewport()->width() >= needed,
                     qPrintable(
                         QStringLiteral("%1 needs %2, has %3").arg(name).arg(needed).arg(places->viewport()->width())));
        }

        dialog->reject();
        QTRY_COMPARE(answers, std::vector<std::optional<fs::path>>{std::nullopt});
    }

    // A normal run prints nothing: the accessibility bridge's complaints
    // about vanished table cells are dropped, every other message passes.
    void testKnownQtNoiseIsDroppedAndNothingElse()
    {
        static QStringList seen;
        seen.clear();
        const QtMessageHandler before = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { seen.append(text); });
        jiyu::app::dropKnownQtNoise();
        qWarning() << "QAccessibleTable::child: Invalid index at: " << 7 << 0;
        qWarning("QAccessibleTable::cellAt: Invalid index at: 7 0");
        qWarning("QAccessibleTable is fine");
        qWarning("something else");
        qInstallMessageHandler(before);
        QCOMPARE(seen, (QStringList{QStringLiteral("QAccessibleTable is fine"), QStringLiteral("something else")}));
    }

    // Without XDG_RUNTIME_DIR Qt warns and uses <temp>/runtime-<user>; the
    // app makes that folder itself, private, and says nothing. A folder there
    // that others may read is not taken.
    void testRuntimeDirectoryProvidedPrivately()
    {
        QTemporaryDir temp;
        const QByteArray oldTemp = qgetenv("TMPDIR"), oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&] {
            qputenv("TMPDIR", oldTemp);
            qputenv("XDG_RUNTIME_DIR", oldRuntime);
        });
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        jiyu::app::provideRuntimeDirectory();
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        QVERIFY(runtime.startsWith(temp.path() + QStringLiteral("/runtime-")));
        QCOMPARE(QFileInfo(runtime).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);

        qunsetenv("XDG_RUNTIME_DIR");
        QVERIFY(QFile::setPermissions(
            runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        jiyu::app::provideRuntimeDirectory();
        QVERIFY(qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"));
    }

    void testWindowIconAndPreviewName()
    {
        Launched l;
        // Set once the window has painted.
        QTRY_VERIFY(!QApplication::windowIcon().isNull());
        QVERIFY(!KelvaneProbe::window(*l.k)->windowIcon().pixmap(64).isNull());
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("jiyu"));
        QVERIFY(!KelvaneProbe::preview(*l.k)->accessibleName().isEmpty());
    }

private:
    QFont systemFont_;
    QPalette systemPalette_;

private Q_SLOTS:
    void testLongStatusPushesOnlyTheButtonsDown()
    {
        Launched l;
        const Kelvane &k = *l.k;
        QMainWindow *window = KelvaneProbe::window(k);
        const QRect previewBefore = inContent(k, KelvaneProbe::preview(k));
        const QRect buttonsBefore = inContent(k, KelvaneProbe::choose(k));
        const QSize windowBefore = window->size();
        QLabel *message = KelvaneProbe::message(k);
        // Taller than any status text, which the label's height is kept for.
        const int reserved = message->height();
        const QString lines = QStringLiteral("第一行\n第二行\n第三行\n第四行\n第五行");
        message->setText(lines);
        QTRY_VERIFY(message->height() > reserved);
        QCoreApplication::processEvents();
        const int grown = message->height() - reserved;
        QCOMPARE(inContent(k, KelvaneProbe::choose(k)).top(), buttonsBefore.top() + grown);
        QCOMPARE(inContent(k, KelvaneProbe::preview(k)), previewBefore);
        QCOMPARE(window->size(), windowBefore);
        QCOMPARE(inContent(k, message).width(), 390);
    }

    // A window that has nothing new to show does no work: the column's fit
    // to the screen once asked its layout to forget itself on every layout
    // request, which posted the next one, and the idle window laid itself
    // out for ever on one core.
    void testIdleWindowStopsLayingOut_data()
    {
        QTest::addColumn<State>("state");
        QTest::newRow("launch") << State::launch;
        QTest::newRow("verified") << State::verified;
        QTest::newRow("saved") << State::saved;
        QTest::newRow("refused") << State::refused;
    }

    void testIdleWindowStopsLayingOut()
    {
        QFETCH(State, state);
        Driven d;
        d.driveTo(state);
        QVERIFY(QTest::qWaitForWindowExposed(KelvaneProbe::window(*d.k)));
        QTest::qWait(200);
        LayoutRequests requests;
        QCoreApplication::instance()->installEventFilter(&requests);
        QTest::qWait(300);
        QCoreApplication::instance()->removeEventFilter(&requests);
        QCOMPARE(requests.count, 0);
    }

    void testLaunchState()
    {
        Launched l;
        QVERIFY(!KelvaneProbe::save(*l.k)->isEnabled());
        QVERIFY(KelvaneProbe::choose(*l.k)->isEnabled());
        QVERIFY(!KelvaneProbe::preview(*l.k)->livePhoto());
        QCOMPARE(KelvaneProbe::message(*l.k)->text(), jiyu::domain::statusText(jiyu::domain::StatusMessage::introHint));
    }

    void testMenuHoldsOnlyQuit()
    {
        Launched l;
        QMenuBar *bar = KelvaneProbe::window(*l.k)->menuBar();
        QCOMPARE(bar->actions().size(), 1);
        QAction *top = bar->actions().first();
        QCOMPARE(top->text(), QStringLiteral("霁屿"));
        QVERIFY(top->menu());
        const QList<QAction *> items = top->menu()->actions();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first()->text(), QStringLiteral("退出霁屿"));
        QCOMPARE(items.first()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        // No other shortcut anywhere in the window.
        int shortcuts = 0;
        for (QAction *action : KelvaneProbe::window(*l.k)->findChildren<QAction *>())
            shortcuts += !action->shortcut().isEmpty();
        QCOMPARE(shortcuts, 1);
    }

    // The whole lifecycle through the application object's event loop.
    void testQuitPaths_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("afterRequest");
        QTest::newRow("close window, no request") << QStringLiteral("close") << false;
        QTest::newRow("close window after request") << QStringLiteral("close") << true;
        QTest::newRow("ctrl+q after request") << QStringLiteral("ctrl+q") << true;
        QTest::newRow("menu item, no request") << QStringLiteral("menu") << false;
    }

    void testQuitPaths()
    {
        QFETCH(QString, how);
        QFETCH(bool, afterRequest);
        QTemporaryDir dir;
        const fs::path folder = dir.path().toStdString();
        std::ofstream(folder / "A.jpg") << "x";
        std::ofstream(folder / "A.mov") << "x";

        auto *app = static_cast<jiyu::app::Application *>(QCoreApplication::instance());
        FakePlatform fakes;
        auto k = std::make_unique<Kelvane>(fakes.services());
        app->setController(k.get());
        QVERIFY(!KelvaneProbe::window(*k)); // launch waits for the event loop

        bool drove = false;
        QTimer::singleShot(0, k.get(), [&] {
            QMainWindow *window = KelvaneProbe::window(*k);
            if (!window || !QTest::qWaitForWindowExposed(window))
                return;
            if (afterRequest) {
                QTest::mouseClick(KelvaneProbe::choose(*k), Qt::LeftButton);
                fakes.sheets.back()->finish(folder);
            }
            drove = true;
            if (how == QLatin1String("close")) {
                window->close();
            } else if (how == QLatin1String("ctrl+q")) {
                window->activateWindow();
                QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
            } else {
                window->menuBar()->actions().first()->menu()->actions().first()->trigger();
            }
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, app, [] { QCoreApplication::exit(99); });
        watchdog.start(20000);

        const int status = app->exec();
        QVERIFY(drove);
        QCOMPARE(status, 0);
        if (afterRequest)
            QCOMPARE(fakes.verifier.cancels,
                     std::vector<jiyu::platform::VerificationID>{fakes.verifier.requests.front().id});
        else
            QVERIFY(fakes.verifier.cancels.empty());
        QVERIFY(KelvaneProbe::window(*k)); // closed, not deleted
    }
};

int main(int argc, char **argv)
{
    jiyu::app::Application app(argc, argv);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
