#include "application.h"

#include "core/kelvane.h"

#include <QEvent>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

namespace jiyu::app {

namespace {

// Sets the window icon once the first window has painted. Looking the icon up
// in the theme and loading the SVG icon engine cost more than anything else
// before the first frame; the window system shows the icon when it arrives.
class IconAfterFirstFrame final : public QObject {
public:
    Q_DISABLE_COPY_MOVE(IconAfterFirstFrame)
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && widget->isWindow()) {
                QCoreApplication::instance()->removeEventFilter(this);
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        // The installed theme icon; the built-in copy when the
                        // app runs from its build folder or the theme lacks it.
                        QApplication::setWindowIcon(
                            QIcon::fromTheme(QStringLiteral("jiyu"), QIcon(QStringLiteral(":/jiyu/jiyu.svg"))));
                        deleteLater();
                    },
                    Qt::QueuedConnection);
            }
        }
        return false;
    }
};

} // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("jiyu"));
    // Docks and window lists match the window with jiyu.desktop by this name.
    setDesktopFileName(QStringLiteral("jiyu"));
    installEventFilter(new IconAfterFirstFrame(this));

    // The whole interface is Chinese whatever the session's language, Qt's own
    // texts too (the folder chooser's labels and buttons, its dates and sizes).
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(chinese);
    auto *qtTexts = new QTranslator(this);
    if (qtTexts->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qtTexts);
    // The delegate decides whether closing the last window ends the run.
    setQuitOnLastWindowClosed(false);
}

Application::~Application() = default;

void Application::setDelegate(core::Kelvane *delegate)
{
    // The delegate is the context: its connections end with it.
    connect(this, &QGuiApplication::lastWindowClosed, delegate, [this, delegate] {
        if (delegate->applicationShouldTerminateAfterLastWindowClosed())
            quit();
    });
    connect(this, &QCoreApplication::aboutToQuit, delegate, [delegate] { delegate->applicationWillTerminate(); });
    // Launch finishes once the event loop runs.
    QMetaObject::invokeMethod(delegate, [delegate] { delegate->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
}

} // namespace jiyu::app
