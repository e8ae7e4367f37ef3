#pragma once

// Test doubles for the platform services whose answers a test must steer:
// which thread answers, when, how often and with what.

#include "platform/platform.h"

#include <QImage>
#include <QThread>

#include <deque>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace jiyu::testing {

// Runs fn on a new thread and waits for it, so that a callback really arrives
// from a thread other than the GUI thread. Returns that thread's id.
Qt::HANDLE runOnOtherThread(const std::function<void()> &fn);

class FakeLivePhotoLoader final : public platform::LivePhotoLoader {
public:
    struct Request {
        std::int32_t id = 0;
        std::vector<std::filesystem::path> urls;
        bool hadPlaceholder = false;
        QSize targetSize;
        platform::ImageContentMode contentMode = platform::ImageContentMode::aspectFill;
        ResultHandler handler;
    };

    std::int32_t requestLivePhoto(const std::vector<std::filesystem::path> &resourceFileURLs,
                                  const QImage *placeholderImage, QSize targetSize,
                                  platform::ImageContentMode contentMode, ResultHandler resultHandler) override;
    void cancelLivePhotoRequest(std::int32_t requestID) override;

    // Delivers an answer for request `index` (0 = first request) from another thread.
    void answer(std::size_t index, platform::LivePhotoPtr livePhoto, const QVariantMap &info = {});
    void answerDegraded(std::size_t index, platform::LivePhotoPtr livePhoto);

    std::vector<Request> requests;
    std::vector<std::int32_t> cancels;
    std::int32_t nextID = 41;
};

// A Live Photo value as the loader would make it for a pair.
platform::LivePhotoPtr makeLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie);

class RecordingChangeRequests;

class FakePhotoLibrary final : public platform::PhotoLibrary {
public:
    struct AddedResource {
        platform::AssetResourceType type;
        std::filesystem::path url;
        bool hadOptions;
    };
    struct Change {
        ChangeBlock block;
        ChangeCompletion completion;
        Qt::HANDLE issuedFrom = nullptr;
        std::vector<std::vector<AddedResource>> assets;   // filled by runBlock
        std::vector<platform::LivePhotoPtr> verified;     // per asset, filled by runBlock
    };

    void requestAuthorization(platform::PhotoAccessLevel level, AuthorizationHandler handler) override;
    void performChanges(ChangeBlock changeBlock, ChangeCompletion completion) override;

    // Answers authorization request `index` from another thread; returns that thread.
    Qt::HANDLE authorize(std::size_t index, platform::PhotoAuthorizationStatus status);
    // Runs change `index`'s block (on another thread) and records what it asked for.
    void runBlock(std::size_t index);
    // Completes change `index` from another thread.
    void complete(std::size_t index, bool success, std::optional<platform::PhotoLibraryError> error = {});

    std::vector<platform::PhotoAccessLevel> authorizationLevels;
    std::vector<AuthorizationHandler> authorizationHandlers;
    std::vector<Change> changes;

private:
    std::mutex mutex_;   // performChanges arrives from the authorization thread
};

class FakeFolderSheet final : public platform::FolderSheet {
public:
    void setCanChooseDirectories(bool yes) override { canChooseDirectories = yes; }
    void setCanChooseFiles(bool yes) override { canChooseFiles = yes; }
    void setAllowsMultipleSelection(bool yes) override { allowsMultipleSelection = yes; }
    void setPrompt(const QString &text) override { prompt = text; }
    void beginSheetModalForWindow(QWidget *window, Completion completion) override;
    std::optional<std::filesystem::path> url() const override { return chosen; }

    // Ends the sheet on the GUI thread, as the real one does.
    void finish(platform::ModalResponse response, std::optional<std::filesystem::path> folder);

    std::optional<bool> canChooseDirectories, canChooseFiles, allowsMultipleSelection;
    QString prompt;
    QWidget *parentWindow = nullptr;
    bool begun = false;
    Completion completion;
    std::optional<std::filesystem::path> chosen;
};

// Records what the controller asks of the preview, without a media player.
class RecordingLivePhotoView final : public platform::LivePhotoView {
    Q_OBJECT

public:
    using LivePhotoView::LivePhotoView;
    void setLivePhoto(platform::LivePhotoPtr livePhoto) override;
    platform::LivePhotoPtr livePhoto() const override { return livePhoto_; }
    void setContentMode(platform::LivePhotoViewContentMode mode) override { mode_ = mode; }
    platform::LivePhotoViewContentMode contentMode() const override { return mode_; }
    void startPlaybackWithStyle(platform::LivePhotoViewPlaybackStyle style) override;
    void stopPlayback() override {}

    QStringList calls;   // "set:<photo>", "clear", "play:<style>"

private:
    platform::LivePhotoPtr livePhoto_;
    platform::LivePhotoViewContentMode mode_ = platform::LivePhotoViewContentMode::aspectFill;
};

// All doubles wired together; the sheets made by the controller are kept.
struct FakePlatform final {
    FakePlatform() = default;
    ~FakePlatform();   // breaks the sheet <-> completion cycle of unfinished sheets
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    FakeLivePhotoLoader loader;
    FakePhotoLibrary library;
    platform::QtMainQueue mainQueue;
    std::vector<std::shared_ptr<FakeFolderSheet>> sheets;
    bool realView = false;   // use the real preview instead of the recording one

    platform::PlatformServices services();
};

} // namespace jiyu::testing
