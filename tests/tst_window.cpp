/*
 * Tests the window that Kelvane shows when it runs on FakePlatform doubles. They cover its fixed
 * content size, the column's geometry and spacing, the palette role of secondary text, how a long
 * status grows, the launch state and the menu. They also follow each quit path through the
 * Application's event loop. Helpers measure widgets in the central widget's coordinates, so the
 * frame and any menu bar inside the window do not shift the numbers. main builds the Application
 * before running the tests because testQuitPaths casts the application instance to it.
 */
#include "app/application.h"
#include "support/doubles.h"
#include "support/kelvaneprobe.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>

using jiyu::core::Kelvane;
using jiyu::core::KelvaneProbe;
using jiyu::testing::FakePlatform;
namespace fs = std::filesystem;

namespace {

// Returns the widget's rectangle with its origin mapped into the central widget. w must be a
// descendant of that widget for mapTo to be valid.
QRect inContent(const Kelvane &k, const QWidget *w)
{
    const QWidget *content = KelvaneProbe::window(k)->centralWidget();
    return QRect(w->mapTo(content, QPoint(0, 0)), w->size());
}

// Searches all descendants for the first label whose text matches exactly. It returns nullptr when
// none matches, so callers verify the result before using it.
QLabel *labelWithText(QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

// fakes is declared before k, so the controller is destroyed first while the doubles it was given
// still exist.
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
        // Equal minimum and maximum sizes make the window fixed.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        // A menu bar inside the window adds to the content, never takes from it.
        QCOMPARE(window->height(), 660 + (window->menuBar()->isNativeMenuBar() ? 0 : window->menuBar()->height()));
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));

        // A resize request on the fixed window must leave the content at 450x660.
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
        // A column at x 30 that is 390 wide leaves 30 px on each side of the 450 px content.
        QCOMPARE(inContent(k, column).topLeft(), QPoint(30, 26));
        QCOMPARE(column->width(), 390);

        QLabel *heading = labelWithText(content, QStringLiteral("把 Live 存入苹果「照片」"));
        QLabel *note = labelWithText(content, QStringLiteral("照片只在这台 Mac 上处理。保存后可通过 iCloud 照片同步至 iPhone。"));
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
        // The same inclusive edge gives a 12 px gap between the two buttons.
        QCOMPARE(save.left(), choose.right() + 1 + 12);
        QCOMPARE(choose.top(), save.top());
        // The column covers x 30 to 419, so the save button must end before 420.
        QVERIFY(save.right() < 30 + 390);
    }

    void testSecondaryTextFollowsThePalette()
    {
        Launched l;
        QLabel *message = KelvaneProbe::message(*l.k);
        QLabel *heading = labelWithText(KelvaneProbe::window(*l.k), QStringLiteral("把 Live 存入苹果「照片」"));
        // The status label draws with the placeholder role, and that colour must differ from the
        // heading's.
        QCOMPARE(message->foregroundRole(), QPalette::PlaceholderText);
        QVERIFY(message->palette().color(message->foregroundRole())
                != heading->palette().color(heading->foregroundRole()));
    }

    void testLongStatusPushesOnlyTheButtonsDown()
    {
        Launched l;
        const Kelvane &k = *l.k;
        QMainWindow *window = KelvaneProbe::window(k);
        const QRect previewBefore = inContent(k, KelvaneProbe::preview(k));
        const QRect buttonsBefore = inContent(k, KelvaneProbe::choose(k));
        const QSize windowBefore = window->size();
        QLabel *message = KelvaneProbe::message(k);
        const int oneLine = message->height();
        message->setText(QStringLiteral("第一行\n第二行\n第三行\n第四行\n第五行"));
        // Five lines must reach at least four one-line heights. QTRY waits until the layout has
        // run.
        QTRY_VERIFY(message->height() >= 4 * oneLine);
        QCoreApplication::processEvents();
        const int grown = message->height() - oneLine;
        // Only the buttons move down, and by exactly the label's growth. The preview and the
        // window stay unchanged.
        QCOMPARE(inContent(k, KelvaneProbe::choose(k)).top(), buttonsBefore.top() + grown);
        QCOMPARE(inContent(k, KelvaneProbe::preview(k)), previewBefore);
        QCOMPARE(window->size(), windowBefore);
        QCOMPARE(inContent(k, message).width(), 390);
    }

    void testLaunchState()
    {
        Launched l;
        QVERIFY(!KelvaneProbe::save(*l.k)->isEnabled());
        QVERIFY(KelvaneProbe::choose(*l.k)->isEnabled());
        QVERIFY(!KelvaneProbe::preview(*l.k)->livePhoto());
        QCOMPARE(KelvaneProbe::message(*l.k)->text(), jiyu::core::statusText(jiyu::core::StatusMessage::introHint));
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
        // The quit item's Ctrl+Q must be the only shortcut on any action in the window.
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
        // A folder holding one A.jpg/A.mov pair gives a choose click something to request.
        const fs::path folder = dir.path().toStdString();
        std::ofstream(folder / "A.jpg") << "x";
        std::ofstream(folder / "A.mov") << "x";

        // The cast is valid only because main constructs a jiyu::app::Application.
        auto *app = static_cast<jiyu::app::Application *>(QCoreApplication::instance());
        FakePlatform fakes;
        auto k = std::make_unique<Kelvane>(fakes.services());
        app->setDelegate(k.get());
        QVERIFY(!KelvaneProbe::window(*k));   // launch waits for the event loop

        bool drove = false;
        // The zero timer fires once exec's loop is running. With k as the context, the lambda is
        // dropped if the controller goes away. An early return leaves drove false, and the test
        // then fails.
        QTimer::singleShot(0, k.get(), [&] {
            QMainWindow *window = KelvaneProbe::window(*k);
            if (!window || !QTest::qWaitForWindowExposed(window))
                return;
            if (afterRequest) {
                QTest::mouseClick(KelvaneProbe::choose(*k), Qt::LeftButton);
                // Accepting the sheet with the folder makes the controller send a loader request,
                // which quitting must then cancel.
                fakes.sheets.back()->finish(jiyu::platform::ModalResponseOK, folder);
            }
            drove = true;
            if (how == QLatin1String("close")) {
                window->close();
            } else if (how == QLatin1String("ctrl+q")) {
                // The window is activated first so that the key click reaches its shortcut.
                window->activateWindow();
                QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
            } else {
                // Triggers the single item of the single menu directly.
                window->menuBar()->actions().first()->menu()->actions().first()->trigger();
            }
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // After 20 s the loop is ended with 99, so a quit path that never stops fails on the
        // status check instead of hanging.
        connect(&watchdog, &QTimer::timeout, app, [] { QCoreApplication::exit(99); });
        watchdog.start(20000);

        const int status = app->exec();
        QVERIFY(drove);
        QCOMPARE(status, 0);
        if (afterRequest)
            QCOMPARE(fakes.loader.cancels, std::vector<std::int32_t>{fakes.loader.requests.front().id});
        else
            QVERIFY(fakes.loader.cancels.empty());
        QVERIFY(KelvaneProbe::window(*k));   // closed, not deleted
    }
};

int main(int argc, char **argv)
{
    // The Application has to exist before any test runs, because Launched builds widgets and
    // testQuitPaths runs its loop.
    jiyu::app::Application app(argc, argv);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
