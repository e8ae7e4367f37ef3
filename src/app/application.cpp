#include "application.h"

#include "core/kelvane.h"

#include <QEvent>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QTranslator>
#include <QWidget>

namespace jiyu::app {

namespace {

// The menu bar asks its style for the icon of its overflow button as soon as
// it is made. Qt 6.4 reads that icon's PNG through QImageReader, which loads
// every image format plugin (SVG with its library, GIF, ICO, JPEG) to ask
// whether it handles PNG: several milliseconds before the first frame, for a
// button that never shows because the one menu always fits. That button gets
// no icon; everything else comes from the style the user would have had.
class WithoutOverflowIcons final : public QProxyStyle {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WithoutOverflowIcons)

public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap which, const QStyleOption *option, const QWidget *widget) const override
    {
        if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
            return {};
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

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
    setStyle(new WithoutOverflowIcons(style()->name()));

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

#include "application.moc"
