#include "doubles.h"

#include "preview/playerlivephotoview.h"

#include <thread>

namespace jiyu::testing {

Qt::HANDLE runOnOtherThread(const std::function<void()> &fn)
{
    Qt::HANDLE id = nullptr;
    std::thread worker([&] {
        id = QThread::currentThreadId();
        fn();
    });
    worker.join();
    return id;
}

std::int32_t FakeLivePhotoLoader::requestLivePhoto(const std::vector<std::filesystem::path> &resourceFileURLs,
                                                   const QImage *placeholderImage, QSize targetSize,
                                                   platform::ImageContentMode contentMode,
                                                   ResultHandler resultHandler)
{
    Request request;
    request.id = nextID++;
    request.urls = resourceFileURLs;
    request.hadPlaceholder = placeholderImage != nullptr;
    request.targetSize = targetSize;
    request.contentMode = contentMode;
    request.handler = std::move(resultHandler);
    requests.push_back(std::move(request));
    return requests.back().id;
}

void FakeLivePhotoLoader::cancelLivePhotoRequest(std::int32_t requestID)
{
    cancels.push_back(requestID);
}

void FakeLivePhotoLoader::answer(std::size_t index, platform::LivePhotoPtr livePhoto, const QVariantMap &info)
{
    const ResultHandler handler = requests.at(index).handler;
    runOnOtherThread([&] { handler(livePhoto, info); });
}

void FakeLivePhotoLoader::answerDegraded(std::size_t index, platform::LivePhotoPtr livePhoto)
{
    answer(index, std::move(livePhoto), {{QString::fromLatin1(platform::LivePhotoInfoIsDegradedKey), true}});
}

platform::LivePhotoPtr makeLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    auto livePhoto = std::make_shared<platform::LivePhoto>();
    livePhoto->photo = photo;
    livePhoto->movie = movie;
    livePhoto->contentIdentifier = QStringLiteral("17080089-0117-45A3-9948-DB051BBF87C0");
    livePhoto->photoPixelSize = QSize(4032, 3024);
    livePhoto->photoOrientation = 6;
    return livePhoto;
}

class RecordingChangeRequests final : public platform::PhotoChangeRequests {
public:
    class Request final : public platform::AssetCreationRequest {
    public:
        explicit Request(std::vector<FakePhotoLibrary::AddedResource> &out) : out_(out) {}
        platform::LivePhotoPtr verified_;
        void addResource(platform::AssetResourceType type, const std::filesystem::path &fileURL,
                         const platform::AssetResourceCreationOptions *options) override
        {
            out_.push_back({type, fileURL, options != nullptr});
        }
        void useVerifiedLivePhoto(platform::LivePhotoPtr verified) override { verified_ = std::move(verified); }

    private:
        std::vector<FakePhotoLibrary::AddedResource> &out_;
    };

    platform::AssetCreationRequest &creationRequestForAsset() override
    {
        assets.emplace_back();
        requests.push_back(std::make_unique<Request>(assets.back()));
        return *requests.back();
    }

    std::deque<std::vector<FakePhotoLibrary::AddedResource>> assets;
    std::vector<std::unique_ptr<Request>> requests;
};

void FakePhotoLibrary::requestAuthorization(platform::PhotoAccessLevel level, AuthorizationHandler handler)
{
    authorizationLevels.push_back(level);
    authorizationHandlers.push_back(std::move(handler));
}

void FakePhotoLibrary::performChanges(ChangeBlock changeBlock, ChangeCompletion completion)
{
    std::lock_guard lock(mutex_);
    changes.push_back({std::move(changeBlock), std::move(completion), QThread::currentThreadId(), {}, {}});
}

Qt::HANDLE FakePhotoLibrary::authorize(std::size_t index, platform::PhotoAuthorizationStatus status)
{
    const AuthorizationHandler handler = authorizationHandlers.at(index);
    return runOnOtherThread([&] { handler(status); });
}

void FakePhotoLibrary::runBlock(std::size_t index)
{
    Change &change = changes.at(index);
    RecordingChangeRequests recorder;
    runOnOtherThread([&] { change.block(recorder); });
    change.assets.assign(recorder.assets.begin(), recorder.assets.end());
    change.verified.clear();
    for (const auto &request : recorder.requests)
        change.verified.push_back(request->verified_);
}

void FakePhotoLibrary::complete(std::size_t index, bool success, std::optional<platform::PhotoLibraryError> error)
{
    const ChangeCompletion completion = changes.at(index).completion;
    runOnOtherThread([&] { completion(success, error); });
}

void FakeFolderSheet::beginSheetModalForWindow(QWidget *window, Completion done)
{
    parentWindow = window;
    begun = true;
    completion = std::move(done);
}

void FakeFolderSheet::finish(platform::ModalResponse response, std::optional<std::filesystem::path> folder)
{
    chosen = std::move(folder);
    Completion done = std::move(completion);
    completion = nullptr;
    if (done)
        done(response);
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
    services.loader = &loader;
    services.sharedPhotoLibrary = &library;
    services.mainQueue = &mainQueue;
    services.makeFolderSheet = [this] {
        sheets.push_back(std::make_shared<FakeFolderSheet>());
        return std::static_pointer_cast<platform::FolderSheet>(sheets.back());
    };
    services.makeLivePhotoView = [this]() -> platform::LivePhotoView * {
        if (realView)
            return new preview::PlayerLivePhotoView;
        return new RecordingLivePhotoView;
    };
    return services;
}

} // namespace jiyu::testing
