#include "kelvane.h"

#include "ui/mainwindow.h"

#include <QAccessible>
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

namespace jiyu::controller {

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
    for (StatusMessage id : domain::allStatusMessages)
        parts.statusTexts.append(statusText(id));
    parts.selectFolder = [this] { selectFolder(); };
    parts.saveToPhotos = [this] { saveToPhotos(); };
    window = ui::buildMainWindow(parts);

    ui::showOnScreen(window);
    window->raise();
    window->activateWindow();
}

void Kelvane::applicationWillTerminate()
{
    // The only cancel on the way out. A save the user started is not
    // cancelled: the app's run lets the library finish it, an access answer
    // still pending included, before the process ends.
    if (requestID)
        platform_.verifier->cancel(*requestID);
}

void Kelvane::selectFolder()
{
    // No choice begins while saving: the button is disabled then.
    if (saving)
        return;
    std::shared_ptr<platform::FolderSheet> panel = platform_.makeFolderSheet();
    panel->chooseFolder(window, QStringLiteral("选择此文件夹"),
                        [this, panel](std::optional<std::filesystem::path> folder) { panelCompletion(folder); });
}

void Kelvane::panelCompletion(const std::optional<std::filesystem::path> &folder)
{
    if (!folder)
        return;

    if (requestID)
        platform_.verifier->cancel(*requestID);
    selection = QUuid::createUuid();
    const QUuid token = selection;
    save->setEnabled(false);
    resources.reset();
    preview->setLivePhoto(nullptr);

    const FolderScanResult scan = domain::findLivePair(*folder);
    switch (scan.outcome) {
    case FolderScanResult::Outcome::unreadable: show(StatusMessage::folderUnreadable); return;
    case FolderScanResult::Outcome::noUniquePair: show(StatusMessage::pairNotUnique); return;
    case FolderScanResult::Outcome::found: break;
    }

    show(StatusMessage::verifying);
    // The answer runs on a verifier thread: it touches only what it carries.
    QPointer<Kelvane> self(this);
    platform::MainQueue *mainQueue = platform_.mainQueue;
    requestID = platform_.verifier->verify(*scan.pair, [self, token, mainQueue](platform::Verification answer) {
        mainQueue->async([self, token, livePhoto = std::move(answer.livePhoto)] {
            if (self)
                self->applyVerification(token, livePhoto);
        });
    });
}

void Kelvane::applyVerification(const QUuid &token, const platform::LivePhotoPtr &livePhoto)
{
    if (token != selection)
        return;
    // A further answer of the current request is applied again like the
    // first, except during a save: it would enable the save button under
    // the save, and the save's outcome decides the buttons then.
    if (saving)
        return;
    if (!livePhoto) {
        show(StatusMessage::verifyFailed);
        return;
    }
    preview->setLivePhoto(livePhoto);
    resources = livePhoto;
    save->setEnabled(true);
    show(StatusMessage::verified);
    preview->startPlaybackWithStyle(platform::LivePhotoViewPlaybackStyle::full);
}

void Kelvane::saveToPhotos()
{
    if (!resources)
        return;
    saving = true;
    save->setEnabled(false);
    choose->setEnabled(false);
    show(StatusMessage::requestingAccess);

    // A copy: what is saved is the Live Photo held at the press.
    const platform::LivePhotoPtr verified = resources;
    QPointer<Kelvane> self(this);
    platform::MainQueue *mainQueue = platform_.mainQueue;
    platform::LivePhotoLibrary *library = platform_.library;
    library->requestAddAccess([self, verified, mainQueue, library](platform::PhotoAccess access) {
        if (access != platform::PhotoAccess::granted) {
            // Denied and restricted meet the same message: no permission to
            // add photos; try again once it is allowed.
            mainQueue->async([self] {
                if (self)
                    self->refuseAccess();
            });
            return;
        }
        // Issued from this thread, as the answer found it.
        library->saveLivePhoto(verified, [self, mainQueue](const platform::SaveResult &result) {
            mainQueue->async([self, result] {
                if (self)
                    self->finishSave(result);
            });
        });
    });
}

void Kelvane::refuseAccess()
{
    saving = false;
    show(StatusMessage::accessDenied);
    save->setEnabled(true);
    choose->setEnabled(true);
    // The pressed button was disabled while saving; the keyboard comes back
    // to it, so that trying again is one key away.
    save->setFocus();
}

void Kelvane::finishSave(const platform::SaveResult &result)
{
    // A failure's reason is for developers; the user gets the message.
    const bool success = result.outcome == platform::SaveResult::Outcome::saved;
    saving = false;
    choose->setEnabled(true);
    save->setEnabled(!success);
    show(success ? StatusMessage::saved : StatusMessage::saveFailed);
    // Saved: the next step is another folder. Failed: saving again.
    (success ? choose : save)->setFocus();
    // The window's texts are fixed and name no folder: the desktop says where
    // the Live Photo went, with a way to see it there.
    if (success && platform_.savedNotice)
        platform_.savedNotice->announceSaved(result.storedPhoto);
}

void Kelvane::show(StatusMessage id)
{
    // Assistive technology hears of the new status from the label itself: a
    // label without an accessible name of its own reports each new text as a
    // name change (AT-SPI object:property-change:accessible-name). Qt 6.4 has
    // no announcement event, and its AT-SPI bridge drops alerts. The same
    // outcome twice in a row (a wrong folder, then an empty one) leaves the
    // label's text as it is, and the label then says nothing: the name change
    // is sent for it here, so that every outcome is heard.
    const QString text = statusText(id);
    if (message->text() == text) {
        QAccessibleEvent again(message, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&again);
    } else {
        message->setText(text);
    }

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

} // namespace jiyu::controller
