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
std::atomic<platform::VerificationID> lastRequestID{0};

platform::VerificationID nextRequestID()
{
    platform::VerificationID current = lastRequestID.load();
    for (;;) {
        // 2^31 requests do not happen in one run; stopping at the top keeps the
        // identifiers positive rather than wrapping round to reuse.
        Q_ASSERT(current < std::numeric_limits<platform::VerificationID>::max());
        const platform::VerificationID next =
            current < std::numeric_limits<platform::VerificationID>::max() ? current + 1 : current;
        if (lastRequestID.compare_exchange_weak(current, next))
            return next;
    }
}

} // namespace

struct MediaLivePhotoLoader::Request {
    platform::VerificationID id = 0;
    platform::LivePair pair;
    Answer answer;
    std::atomic<bool> cancelled{false};
};

MediaLivePhotoLoader::MediaLivePhotoLoader(std::shared_ptr<VerifiedPairs> remembered, int maxThreads, QSize stillBox)
    : remembered_(std::move(remembered))
    , stillBox_(stillBox)
    // Never answered inside verify(): without a thread the request waits.
    , workers_(std::size_t(std::max(1, maxThreads)), posix::WhenRefused::skip)
{
}

MediaLivePhotoLoader::~MediaLivePhotoLoader()
{
    {
        QMutexLocker lock(&mutex_);
        for (auto &[id, request] : pending_)
            request->cancelled = true;
        pending_.clear();
    }
    // The requests still waiting are dropped; those under way see the
    // cancel and end.
    workers_.close();
}

platform::VerificationID MediaLivePhotoLoader::verify(const platform::LivePair &pair, Answer answer)
{
    auto request = std::make_shared<Request>();
    request->id = nextRequestID();
    request->pair = pair;
    request->answer = std::move(answer);
    {
        QMutexLocker lock(&mutex_);
        pending_.emplace(request->id, request);
    }
    workers_.post([this, request] { run(request); });
    return request->id;
}

void MediaLivePhotoLoader::cancel(platform::VerificationID id)
{
    QMutexLocker lock(&mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    it->second->cancelled = true;
    pending_.erase(it);
}

bool MediaLivePhotoLoader::claim(platform::VerificationID requestID)
{
    QMutexLocker lock(&mutex_);
    return pending_.erase(requestID) == 1;
}

void MediaLivePhotoLoader::run(const std::shared_ptr<Request> &request)
{
    if (request->cancelled)
        return;
    LivePhotoReadStats stats;
    platform::LivePhotoPtr live = readLivePhoto(request->pair.photo, request->pair.movie, &request->cancelled, &stats,
                                                remembered_.get(), stillBox_);
    qCDebug(lcLivePhotoLoader) << "request" << request->id << (live ? "verified" : describe(stats.failure))
                               << (stats.remembered ? "(remembered)" : "") << "read" << stats.photoBytesRead << "+"
                               << stats.movieBytesRead << "bytes";
    // The claim decides between this answer and a cancel that races with it:
    // whichever takes the request out of the table first wins.
    if (!claim(request->id))
        return;
    if (request->answer)
        request->answer(platform::Verification{std::move(live)});
}

} // namespace jiyu::media
