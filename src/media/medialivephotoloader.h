#pragma once

#include "platform/livephoto.h"

#include <QMutex>
#include <QThreadPool>

#include <atomic>
#include <map>
#include <memory>

namespace jiyu::media {

using platform::ImageContentMode;
using platform::LivePhotoLoader;
using platform::LivePhotoPtr;
using platform::LivePhotoInfoIsDegradedKey;

// Verifies a photo/movie pair on worker threads with the full check
// (readLivePhoto: metadata, the still decoded for the preview, the video's
// sample table and first picture), and answers once per request with the
// Live Photo, carrying its decoded still, or none.
class MediaLivePhotoLoader final : public LivePhotoLoader {
public:
    MediaLivePhotoLoader();
    // maxThreads bounds how many requests run at once; later ones wait their turn.
    explicit MediaLivePhotoLoader(int maxThreads);
    // Cancels what is pending and waits for the workers: no handler runs
    // after this returns.
    ~MediaLivePhotoLoader() override;

    std::int32_t requestLivePhoto(const std::vector<std::filesystem::path> &resourceFileURLs,
                                  const QImage *placeholderImage, QSize targetSize,
                                  ImageContentMode contentMode, ResultHandler resultHandler) override;
    void cancelLivePhotoRequest(std::int32_t requestID) override;

private:
    struct Request;
    void run(const std::shared_ptr<Request> &request);
    // True when the request was still pending; it then leaves the table.
    bool claim(std::int32_t requestID);

    QThreadPool pool_;
    QMutex mutex_;
    std::map<std::int32_t, std::shared_ptr<Request>> pending_;
};

} // namespace jiyu::media
