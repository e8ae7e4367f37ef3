#include "application.h"

#include "controller/kelvane.h"
#include "posix/threads.h"

#include <QEvent>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QTranslator>
#include <QWidget>

#include <fontconfig/fontconfig.h>

#include <memory>

namespace jiyu::app {

namespace {

// The family fontconfig prefers for Simplified Chinese text in place of
// `family`, or an empty string when that is `family` itself or nothing
// installed covers Chinese.
QString chineseFamilyFor(const QString &family)
{
    using Pattern = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;
    Pattern wanted(FcPatternCreate(), &FcPatternDestroy);
    if (!wanted)
        return {};
    const QByteArray familyBytes = family.toUtf8();
    FcPatternAddString(wanted.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(familyBytes.constData()));
    FcPatternAddString(wanted.get(), FC_LANG, reinterpret_cast<const FcChar8 *>("zh-cn"));
    if (!FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern))
        return {};
    FcDefaultSubstitute(wanted.get());
    FcResult result = FcResultNoMatch;
    const Pattern match(FcFontMatch(nullptr, wanted.get(), &result), &FcPatternDestroy);
    FcLangSet *languages = nullptr;
    FcChar8 *matched = nullptr;
    if (!match || FcPatternGetLangSet(match.get(), FC_LANG, 0, &languages) != FcResultMatch
        || FcLangSetHasLang(languages, reinterpret_cast<const FcChar8 *>("zh-cn")) == FcLangDifferentLang
        || FcPatternGetString(match.get(), FC_FAMILY, 0, &matched) != FcResultMatch)
        return {};
    const QString chinese = QString::fromUtf8(reinterpret_cast<const char *>(matched));
    return chinese.compare(family, Qt::CaseInsensitive) == 0 ? QString() : chinese;
}

// Every text of the window is Chinese. With the desktop's family first (a
// Latin face such as DejaVu Sans on many systems), each line goes to that face
// first, finds no glyph, and fontconfig is asked to sort every installed font
// for a fallback; both faces are opened, for the regular and the bold weight
// alike, before the first frame. The face fontconfig itself prefers for
// Chinese comes first instead, the desktop's family after it for anything that
// face lacks; size and weight stay the desktop's. Set once at start, like the
// rest of the window's metrics.
void putChineseFamilyFirst()
{
    QFont font = QApplication::font();
    const QString chinese = chineseFamilyFor(font.family());
    if (chinese.isEmpty())
        return;
    font.setFamilies({chinese, font.family()});
    QApplication::setFont(font);
}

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

// Sets the window icon once the first window has painted, and says that it
// has. Looking the icon up in the theme and loading the SVG icon engine cost
// more than anything else before the first frame; the window system shows the
// icon when it arrives.
class AfterFirstFrame final : public QObject {
public:
    Q_DISABLE_COPY_MOVE(AfterFirstFrame)
    explicit AfterFirstFrame(Application *application) : QObject(application), application_(application) {}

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
                        Q_EMIT application_->firstFrameShown();
                        deleteLater();
                    },
                    Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    Application *application_;
};

// fontconfig reads its configuration (some sixty XML files) on a thread of
// its own while Qt connects to the display: the first thing the window draws
// is text, and that start would otherwise come after the connection instead
// of beside it. fontconfig loads its configuration once, safely from any
// thread.
posix::Thread &fontConfigurationLoad()
{
    static posix::Thread loading;
    return loading;
}

// Passes argc through; called for QApplication's first argument so that the
// load starts before QApplication's constructor runs.
int &startingFontConfigurationLoad(int &argc)
{
    // Without a thread to spare Qt loads the configuration itself when it
    // first needs it.
    if (!fontConfigurationLoad().running())
        fontConfigurationLoad() = posix::Thread::start([] { FcInit(); });
    return argc;
}

} // namespace

Application::Application(int &argc, char **argv) : QApplication(startingFontConfigurationLoad(argc), argv)
{
    setApplicationName(QStringLiteral("jiyu"));
    // Docks and window lists match the window with jiyu.desktop by this name.
    setDesktopFileName(QStringLiteral("jiyu"));
    installEventFilter(new AfterFirstFrame(this));
    setStyle(new WithoutOverflowIcons(style()->name()));
    fontConfigurationLoad().join();
    putChineseFamilyFirst();

    // The whole interface is Chinese whatever the session's language, Qt's own
    // texts too (the folder chooser's labels and buttons, its dates and sizes).
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(chinese);
    auto *qtTexts = new QTranslator(this);
    if (qtTexts->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qtTexts);
    // Closing the last window quits through the controller's connection
    // (setController): an application without one, as in tests, stays.
    setQuitOnLastWindowClosed(false);
}

Application::~Application() = default;

void Application::setController(controller::Kelvane *controller)
{
    // The controller is the context: its connections end with it.
    connect(this, &QGuiApplication::lastWindowClosed, controller, [this] { quit(); });
    connect(this, &QCoreApplication::aboutToQuit, controller, [controller] { controller->applicationWillTerminate(); });
    // Launch finishes once the event loop runs.
    QMetaObject::invokeMethod(
        controller, [controller] { controller->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
}

} // namespace jiyu::app

#include "application.moc"
