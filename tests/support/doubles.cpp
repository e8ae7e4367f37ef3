/*
 * Test doubles that record each request from the code under test and let the test deliver the
 * answer later. Each answer runs its callback on a new thread that is joined before returning, so
 * the callback really comes from another thread while the test still sees it finish at once.
 * FakePlatform owns one of each double and hands out pointers to them through services(). It also
 * makes folder sheets on demand and keeps them, so a test can finish them afterwards.
 */
#include "doubles.h"

#include "preview/playerlivephotoview.h"

#include <thread>

namespace jiyu::testing {

Qt::HANDLE runOnOtherThread(const std::function<void()> &fn)
{
    // The worker writes id and the caller reads it only after join, so the write happens before
    // the read and the reference capture cannot outlive this frame.
    Qt::HANDLE id = nullptr;
    std::thread worker([&] {
        id = QThread::currentThreadId();
        fn();
    });
    worker.join();
    return id;
}

platform::VerificationID FakeVerifier::verify(const platform::LivePair &pair, Answer answer)
{
    // Ids start at nextID and rise by one per request; with the default of 41 the first two
    // requests get 41 and 42.
    requests.push_back({nextID++, pair, std::move(answer)});
    return requests.back().id;
}

void FakeVerifier::cancel(platform::VerificationID id)
{
    cancels.push_back(id);
}

void FakeVerifier::answer(std::size_t index, platform::LivePhotoPtr livePhoto)
{
    // The answer is copied out first, so it stays valid even if the callback issues a new request
    // and push_back reallocates requests.
    const Answer answer = requests.at(index).answer;
    runOnOtherThread([&] { answer(platform::Verification{livePhoto}); });
}

platform::LivePhotoPtr makeLivePhoto(const platform::LivePair &pair)
{
    auto livePhoto = std::make_shared<platform::LivePhoto>();
    static_cast<platform::LivePair &>(*livePhoto) = pair;
    livePhoto->contentIdentifier = QStringLiteral("17080089-0117-45A3-9948-DB051BBF87C0");
    livePhoto->photoPixelSize = QSize(4032, 3024);
    livePhoto->photoOrientation = 6;
    return livePhoto;
}

void FakePhotoLibrary::requestAddAccess(AccessAnswer answer)
{
    accessRequests.push_back(std::move(answer));
}

void FakePhotoLibrary::saveLivePhoto(platform::LivePhotoPtr verified, SaveAnswer answer)
{
    // issuedFrom records the calling thread, so a test can check which thread started the save.
    std::lock_guard lock(mutex_);
    saves.push_back({std::move(verified), std::move(answer), QThread::currentThreadId()});
}

Qt::HANDLE FakePhotoLibrary::answerAccess(std::size_t index, platform::PhotoAccess access)
{
    const AccessAnswer answer = accessRequests.at(index);
    return runOnOtherThread([&] { answer(access); });
}

void FakePhotoLibrary::finishSave(std::size_t index, const platform::SaveResult &result)
{
    const SaveAnswer answer = saves.at(index).answer;
    runOnOtherThread([&] { answer(result); });
}

void FakeFolderSheet::chooseFolder(QWidget *window, const QString &text, Completion done)
{
    parentWindow = window;
    prompt = text;
    begun = true;
    completion = std::move(done);
}

void FakeFolderSheet::finish(std::optional<std::filesystem::path> folder)
{
    // The completion is taken out and cleared before it is called, so a second finish does nothing
    // and a completion that reopens the sheet is not overwritten afterwards.
    Completion done = std::move(completion);
    completion = nullptr;
    if (done)
        done(std::move(folder));
}

void RecordingLivePhotoView::setLivePhoto(platform::LivePhotoPtr livePhoto)
{
    calls << (livePhoto ? QStringLiteral("set:") + QString::fromStdString(livePhoto->photo.filename().string())
                        : QStringLiteral("clear"));
    livePhoto_ = std::move(livePhoto);
}

void RecordingLivePhotoView::startPlaybackWithStyle(platform::LivePhotoViewPlaybackStyle style)
{
    calls << QStringLiteral("play:%1").arg(static_cast<int>(style));
}

FakePlatform::~FakePlatform()
{
    for (const auto &sheet : sheets)
        sheet->completion = nullptr;
}

platform::PlatformServices FakePlatform::services()
{
    platform::PlatformServices services;
    services.verifier = &verifier;
    services.library = &library;
    services.mainQueue = &mainQueue;
    services.savedNotice = &notice;
    // Each call makes a new sheet, kept in sheets, so a test can finish it later; the caller
    // shares ownership.
    services.makeFolderSheet = [this] {
        sheets.push_back(std::make_shared<FakeFolderSheet>());
        return std::static_pointer_cast<platform::FolderSheet>(sheets.back());
    };
    // The view is returned as a raw pointer from new, and the caller takes ownership.
    services.makeLivePhotoView = [this]() -> platform::LivePhotoView * {
        if (realView)
            return new preview::PlayerLivePhotoView;
        return new RecordingLivePhotoView;
    };
    return services;
}

} // namespace jiyu::testing
