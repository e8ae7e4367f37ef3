#include "medialivephotoloader.h"

#include "livephotoreader.h"

#include <QLoggingCategory>
#include <QMutexLocker>

#include <algorithm>
#include <limits>

Q_LOGGING_CATEGORY(lcLivePhotoLoader, "jiyu.media.livephotoloader", QtInfoMsg)

namespace jiyu::media {

namespace {

// Identifiers are unique per process, not per loader, so that an identifier
// kept from one loader can never cancel another's request.
std::atomic<std::int32_t> lastRequestID{0};

std::int32_t nextRequestID()
{
    std::int32_t current = lastRequestID.load();
    for (;;) {
        // 2^31 requests do not happen in one run; stopping at the top keeps the
        // identifiers positive rather than wrapping round to reuse.
        Q_ASSERT(current < std::numeric_limits<std::int32_t>::max());
        const std::int32_t next = current < std::numeric_limits<std::int32_t>::max() ? current + 1 : current;
        if (lastRequestID.compare_exchange_weak(current, next))
            return next;
    }
}

} // namespace

struct MediaLivePhotoLoader::Request {
    std::int32_t id = 0;
    std::vector<std::filesystem::path> files;
    ResultHandler handler;
    std::atomic<bool> cancelled{false};
};

MediaLivePhotoLoader::MediaLivePhotoLoader() : MediaLivePhotoLoader(2) {}

MediaLivePhotoLoader::MediaLivePhotoLoader(int maxThreads)
{
    pool_.setMaxThreadCount(std::max(1, maxThreads));
}

MediaLivePhotoLoader::~MediaLivePhotoLoader()
{
    {
        QMutexLocker lock(&mutex_);
        for (auto &[id, request] : pending_)
            request->cancelled = true;
        pending_.clear();
    }
    pool_.clear();
    pool_.waitForDone();
}

std::int32_t MediaLivePhotoLoader::requestLivePhoto(const std::vector<std::filesystem::path> &resourceFileURLs,
                                                    const QImage *, QSize, ImageContentMode,
                                                    ResultHandler resultHandler)
{
    auto request = std::make_shared<Request>();
    request->id = nextRequestID();
    request->files = resourceFileURLs;
    request->handler = std::move(resultHandler);
    {
        QMutexLocker lock(&mutex_);
        pending_.emplace(request->id, request);
    }
    pool_.start([this, request] { run(request); });
    return request->id;
}

void MediaLivePhotoLoader::cancelLivePhotoRequest(std::int32_t requestID)
{
    QMutexLocker lock(&mutex_);
    const auto it = pending_.find(requestID);
    if (it == pending_.end())
        return;
    it->second->cancelled = true;
    pending_.erase(it);
}

bool MediaLivePhotoLoader::claim(std::int32_t requestID)
{
    QMutexLocker lock(&mutex_);
    return pending_.erase(requestID) == 1;
}

void MediaLivePhotoLoader::run(const std::shared_ptr<Request> &request)
{
    if (request->cancelled)
        return;
    LivePhotoPtr live;
    if (request->files.size() == 2) {
        LivePhotoReadStats stats;
        live = readLivePhoto(request->files[0], request->files[1], &request->cancelled, &stats);
        qCDebug(lcLivePhotoLoader) << "request" << request->id << (live ? "verified" : describe(stats.failure))
                                   << "read" << stats.photoBytesRead << "+" << stats.movieBytesRead << "bytes";
    }
    // The claim decides between this answer and a cancel that races with it:
    // whichever takes the request out of the table first wins.
    if (!claim(request->id))
        return;
    if (request->handler)
        request->handler(std::move(live), QVariantMap{{QString::fromLatin1(LivePhotoInfoIsDegradedKey), false}});
}

} // namespace jiyu::media
