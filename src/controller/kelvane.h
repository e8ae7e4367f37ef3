#pragma once

#include "domain/folderscan.h"
#include "domain/statusmessages.h"

#include "platform/platform.h"

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

class QLabel;
class QMainWindow;
class QPushButton;

namespace jiyu::controller {

// The domain's words the controller speaks in.
using domain::FolderScanResult;
using domain::StatusMessage;
using domain::statusText;

// The application controller: all state and all views for the whole run.
// Every member is read and written on the GUI thread only; platform callbacks
// that arrive elsewhere carry copies and hop to the main queue first.
class Kelvane final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Kelvane)

public:
    // services: built by the composition root (or a test); they outlive the
    // controller.
    explicit Kelvane(platform::PlatformServices services);
    ~Kelvane() override;

    // The application's lifecycle, GUI thread: once the event loop runs, and
    // once as it ends.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    // Button actions, GUI thread.
    void selectFolder();
    void saveToPhotos();

private:
    friend struct KelvaneProbe; // read-only access for the tests

    void panelCompletion(const std::optional<std::filesystem::path> &folder);
    void applyVerification(const QUuid &token, const platform::LivePhotoPtr &livePhoto);
    void refuseAccess();
    void finishSave(const platform::SaveResult &result);
    void show(StatusMessage id);

    // Declared before the fields: the views are made from it.
    platform::PlatformServices platform_;

    QMainWindow *window = nullptr;
    platform::LivePhotoView *preview = nullptr;
    QLabel *message = nullptr;
    QPushButton *save = nullptr;
    QPushButton *choose = nullptr;
    // The verified Live Photo of the chosen pair (its LivePair and the files
    // as they were read and judged); a save stores exactly these bytes.
    platform::LivePhotoPtr resources;
    std::optional<platform::VerificationID> requestID;
    // The choice an answer must belong to: a new one per confirmed folder,
    // and only then. Every final answer that carries it is applied, a
    // further one included, except during a save.
    QUuid selection;
    // From the save button's press until the save's outcome is shown.
    bool saving = false;
};

} // namespace jiyu::controller
