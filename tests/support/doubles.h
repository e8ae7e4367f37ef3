#pragma once

// Test doubles for the platform services whose answers a test must steer:
// which thread answers, when, how often and with what. Each subclasses the
// real interface.

#include "app/qtmainqueue.h"
#include "platform/platform.h"

#include <QThread>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace jiyu::testing {

// Runs fn on a new thread and waits for it, so that a callback really arrives
// from a thread other than the GUI thread. Returns that thread's id.
Qt::HANDLE runOnOtherThread(const std::function<void()> &fn);

class FakeVerifier final : public platform::LivePhotoVerifier {
public:
    struct Request {
        platform::VerificationID id = 0;
        platform::LivePair pair;
        Answer answer;
    };

    platform::VerificationID verify(const platform::LivePair &pair, Answer answer) override;
    void cancel(platform::VerificationID id) override;

    // Delivers an answer for request `index` (0 = first request) from another thread.
    void answer(std::size_t index, platform::LivePhotoPtr livePhoto);

    std::vector<Request> requests;
    std::vector<platform::VerificationID> cancels;
    platform::VerificationID nextID = 41;
};

// A Live Photo value as the verifier would make it for a pair.
platform::LivePhotoPtr makeLivePhoto(const platform::LivePair &pair);

class FakePhotoLibrary final : public platform::LivePhotoLibrary {
public:
    struct Save {
        platform::LivePhotoPtr verified;
        SaveAnswer answer;
        Qt::HANDLE issuedFrom = nullptr;
    };

    void requestAddAccess(AccessAnswer answer) override;
    void saveLivePhoto(platform::LivePhotoPtr verified, SaveAnswer answer) override;

    // Answers access request `index` from another thread; returns that thread.
    Qt::HANDLE answerAccess(std::size_t index, platform::PhotoAccess access);
    // Ends save `index` from another thread.
    void finishSave(std::size_t index, const platform::SaveResult &result);

    std::vector<AccessAnswer> accessRequests;
    std::vector<Save> saves;

private:
    std::mutex mutex_; // saveLivePhoto arrives from the access answer's thread
};

class FakeFolderSheet final : public platform::FolderSheet {
public:
    void chooseFolder(QWidget *window, const QString &prompt, Completion completion) override;

    // Ends the sheet on the GUI thread, as the real one does: with the
    // folder confirmed, or nothing for a cancel.
    void finish(std::optional<std::filesystem::path> folder);

    QWidget *parentWindow = nullptr;
    QString prompt;
    bool begun = false;
    Completion completion;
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

    QStringList calls; // "set:<photo>", "clear", "play:<style>"

private:
    platform::LivePhotoPtr livePhoto_;
    platform::LivePhotoViewContentMode mode_ = platform::LivePhotoViewContentMode::aspectFill;
};

// All doubles wired together; the sheets made by the controller are kept.
// Records what the controller asks the desktop to announce.
class RecordingSavedNotice final : public platform::SavedNotice {
public:
    void announceSaved(const std::filesystem::path &storedPhoto) override { announced.push_back(storedPhoto); }
    std::vector<std::filesystem::path> announced;
};

struct FakePlatform final {
    FakePlatform() = default;
    ~FakePlatform(); // breaks the sheet <-> completion cycle of unfinished sheets
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    FakeVerifier verifier;
    FakePhotoLibrary library;
    RecordingSavedNotice notice;
    app::QtMainQueue mainQueue;
    std::vector<std::shared_ptr<FakeFolderSheet>> sheets;
    bool realView = false; // use the real preview instead of the recording one

    platform::PlatformServices services();
};

} // namespace jiyu::testing
