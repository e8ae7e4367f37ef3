#pragma once

#include "folderscan.h"
#include "statusmessages.h"

#include "platform/platform.h"

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMainWindow;
class QPushButton;

namespace jiyu::core {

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

    // Application delegate callbacks, GUI thread.
    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    void applicationWillTerminate();

    // Button actions, GUI thread.
    void selectFolder();
    void saveToPhotos();

private:
    friend struct KelvaneProbe;   // read-only access for the tests

    void panelCompletion(platform::FolderSheet &panel, platform::ModalResponse response);
    void applyVerification(const QUuid &token, const platform::LivePhotoPtr &livePhoto, const ResourcePair &pair);
    void refuseAccess();
    void finishSave(bool success);
    void show(StatusMessage id);

    // Declared before the fields: the views are made from it.
    platform::PlatformServices platform_;

    QMainWindow *window = nullptr;
    platform::LivePhotoView *preview = nullptr;
    QLabel *message = nullptr;
    QPushButton *save = nullptr;
    QPushButton *choose = nullptr;
    std::vector<std::filesystem::path> resources;
    std::optional<std::int32_t> requestID;
    QUuid selection;
    // What the loader verified for `resources`: the files as they were read
    // and judged. A save stores exactly these bytes.
    platform::LivePhotoPtr verified_;
};

} // namespace jiyu::core
