#include "kelvane.h"

#include "ui/mainwindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>

namespace jiyu::core {

namespace {

bool isDegraded(const QVariantMap &info)
{
    const auto entry = info.constFind(QString::fromLatin1(platform::LivePhotoInfoIsDegradedKey));
    return entry != info.constEnd() && entry->typeId() == QMetaType::Bool && entry->toBool();
}

} // namespace

Kelvane::Kelvane(platform::PlatformServices services)
    : platform_(std::move(services))
    , preview(platform_.makeLivePhotoView())
    , message(new QLabel(statusText(StatusMessage::introHint)))
    , save(new QPushButton(QStringLiteral("存入照片")))
    , choose(new QPushButton(QStringLiteral("选择已解压的文件夹")))
    , selection(QUuid::createUuid())
{
    message->setWordWrap(true);
}

Kelvane::~Kelvane()
{
    // Until launch no window holds the views.
    if (!window) {
        delete preview;
        delete message;
        delete save;
        delete choose;
    }
    delete window;
}

void Kelvane::applicationDidFinishLaunching()
{
    // The menu bar: one menu under the application's name, one item.
    auto *mainMenu = new QMenuBar;
    QMenu *appMenu = mainMenu->addMenu(QStringLiteral("霁屿"));
    QAction *quit = appMenu->addAction(QStringLiteral("退出霁屿"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::NoRole);
    connect(quit, &QAction::triggered, QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);

    ui::MainWindowParts parts;
    parts.preview = preview;
    parts.message = message;
    parts.choose = choose;
    parts.save = save;
    parts.menuBar = mainMenu;
    parts.selectFolder = [this] { selectFolder(); };
    parts.saveToPhotos = [this] { saveToPhotos(); };
    window = ui::buildMainWindow(parts);

    window->adjustSize();
    ui::placeOnScreen(window);
    window->show();
    window->raise();
    window->activateWindow();
}

bool Kelvane::applicationShouldTerminateAfterLastWindowClosed() const
{
    return true;
}

void Kelvane::applicationWillTerminate()
{
    // The only cancel on the way out. A save the user started is not
    // cancelled: the composition root lets the library finish it (a pending
    // authorization included) before the process ends.
    if (requestID)
        platform_.loader->cancelLivePhotoRequest(*requestID);
}

void Kelvane::selectFolder()
{
    std::shared_ptr<platform::FolderSheet> panel = platform_.makeFolderSheet();
    panel->setCanChooseDirectories(true);
    panel->setCanChooseFiles(false);
    panel->setAllowsMultipleSelection(false);
    panel->setPrompt(QStringLiteral("选择此文件夹"));
    panel->beginSheetModalForWindow(window, [this, panel](platform::ModalResponse response) {
        panelCompletion(*panel, response);
    });
}

void Kelvane::panelCompletion(platform::FolderSheet &panel, platform::ModalResponse response)
{
    if (response != platform::ModalResponseOK)
        return;
    const std::optional<std::filesystem::path> folder = panel.url();
    if (!folder)
        return;

    if (requestID)
        platform_.loader->cancelLivePhotoRequest(*requestID);
    selection = QUuid::createUuid();
    const QUuid token = selection;
    save->setEnabled(false);
    resources.clear();
    verified_.reset();
    preview->setLivePhoto(nullptr);

    const FolderScanResult scan = findLivePair(*folder);
    switch (scan.outcome) {
    case FolderScanResult::Outcome::unreadable:
        show(StatusMessage::folderUnreadable);
        return;
    case FolderScanResult::Outcome::noUniquePair:
        show(StatusMessage::pairNotUnique);
        return;
    case FolderScanResult::Outcome::found:
        break;
    }

    const ResourcePair pair = *scan.pair;
    show(StatusMessage::verifying);
    // The handler runs on a loader thread: it touches only what it carries.
    QPointer<Kelvane> self(this);
    platform::MainQueue *mainQueue = platform_.mainQueue;
    requestID = platform_.loader->requestLivePhoto(
        {pair[0], pair[1]}, nullptr, QSize(0, 0), platform::ImageContentMode::aspectFit,
        [self, token, pair, mainQueue](platform::LivePhotoPtr livePhoto, const QVariantMap &info) {
            if (isDegraded(info))
                return;
            mainQueue->async([self, token, livePhoto = std::move(livePhoto), pair] {
                if (self)
                    self->applyVerification(token, livePhoto, pair);
            });
        });
}

void Kelvane::applyVerification(const QUuid &token, const platform::LivePhotoPtr &livePhoto,
                                const ResourcePair &pair)
{
    if (token != selection)
        return;
    if (!livePhoto) {
        show(StatusMessage::verifyFailed);
        return;
    }
    preview->setLivePhoto(livePhoto);
    resources.assign(pair.begin(), pair.end());
    verified_ = livePhoto;
    save->setEnabled(true);
    show(StatusMessage::verified);
    preview->startPlaybackWithStyle(platform::LivePhotoViewPlaybackStyle::full);
}

void Kelvane::saveToPhotos()
{
    if (resources.size() != 2)
        return;
    save->setEnabled(false);
    choose->setEnabled(false);
    show(StatusMessage::requestingAccess);

    // A copy: what is saved is the pair held at the press.
    const ResourcePair pair{resources[0], resources[1]};
    const platform::LivePhotoPtr verified = verified_;
    QPointer<Kelvane> self(this);
    platform::MainQueue *mainQueue = platform_.mainQueue;
    platform::PhotoLibrary *library = platform_.sharedPhotoLibrary;
    library->requestAuthorization(
        platform::PhotoAccessLevel::addOnly,
        [self, pair, verified, mainQueue, library](platform::PhotoAuthorizationStatus status) {
            // Granted are 3 (authorized) and 4 (limited). Unsigned arithmetic:
            // every other value, negative ones included, lands above 1.
            if (static_cast<std::uint64_t>(status) - 3u > 1u) {
                mainQueue->async([self] {
                    if (self)
                        self->refuseAccess();
                });
                return;
            }
            // Issued from this thread, as the handler found it.
            library->performChanges(
                [pair, verified](platform::PhotoChangeRequests &changes) {
                    platform::AssetCreationRequest &request = changes.creationRequestForAsset();
                    request.addResource(platform::AssetResourceType::photo, pair[0], nullptr);
                    request.addResource(platform::AssetResourceType::pairedVideo, pair[1], nullptr);
                    request.useVerifiedLivePhoto(verified);
                },
                [self, mainQueue](bool success, const std::optional<platform::PhotoLibraryError> &) {
                    // The error is for developers; the user gets the message.
                    mainQueue->async([self, success] {
                        if (self)
                            self->finishSave(success);
                    });
                });
        });
}

void Kelvane::refuseAccess()
{
    show(StatusMessage::accessDenied);
    save->setEnabled(true);
    choose->setEnabled(true);
    // The pressed button was disabled while saving; the keyboard comes back
    // to it, so that trying again is one key away.
    save->setFocus();
}

void Kelvane::finishSave(bool success)
{
    choose->setEnabled(true);
    save->setEnabled(!success);
    show(success ? StatusMessage::saved : StatusMessage::saveFailed);
    // Saved: the next step is another folder. Failed: saving again.
    (success ? choose : save)->setFocus();
}

void Kelvane::show(StatusMessage id)
{
    // Assistive technology hears of the new status from the label itself: a
    // label without an accessible name of its own reports each new text as a
    // name change (AT-SPI object:property-change:accessible-name). Qt 6.4 has
    // no announcement event, and its AT-SPI bridge drops alerts.
    message->setText(statusText(id));

    // While the loader checks the pair or the library saves it, the pointer
    // over the window says so; the window stays usable (choose works while
    // verifying), hence the busy arrow rather than a wait cursor.
    if (window) {
        const bool working = id == StatusMessage::verifying || id == StatusMessage::requestingAccess;
        if (working)
            window->setCursor(Qt::BusyCursor);
        else
            window->unsetCursor();
    }
}

} // namespace jiyu::core
