#pragma once

#include "livephotoreader.h"
#include "platform/livephoto.h"
#include "posix/threads.h"

#include <QMutex>
#include <QSize>

#include <atomic>
#include <map>
#include <memory>

namespace jiyu::media {

class VerifiedPairs;

// Verifies a photo/movie pair on worker threads with the full check
// (readLivePhoto: metadata, the still decoded for the preview, the video's
// sample table and first picture), and answers once per request with the
// Live Photo, carrying its decoded still and both verified files, or none.
class MediaLivePhotoLoader final : public platform::LivePhotoVerifier {
public:
    // remembered: the pairs verified lately, shared with whoever else checks
    // the same files (the library); null checks every request in full.
    // maxThreads bounds how many requests run at once; later ones wait their
    // turn, in the order asked. A request that finds no thread to be had
    // waits for the one the next verify() starts. The still is decoded to cover stillBox device pixels (see
    // readLivePhoto): what the preview shows on the screens there are.
    explicit MediaLivePhotoLoader(std::shared_ptr<VerifiedPairs> remembered = nullptr, int maxThreads = 2,
                                  QSize stillBox = stillFitBox);
    // Cancels what is pending and waits for the workers: no answer runs
    // after this returns.
    ~MediaLivePhotoLoader() override;
    Q_DISABLE_COPY_MOVE(MediaLivePhotoLoader)

    platform::VerificationID verify(const platform::LivePair &pair, Answer answer) override;
    void cancel(platform::VerificationID id) override;

private:
    struct Request;
    void run(const std::shared_ptr<Request> &request);
    // True when the request was still pending; it then leaves the table.
    bool claim(platform::VerificationID id);

    const std::shared_ptr<VerifiedPairs> remembered_;
    const QSize stillBox_;
    QMutex mutex_;
    std::map<platform::VerificationID, std::shared_ptr<Request>> pending_;
    posix::TaskQueue workers_;
};

} // namespace jiyu::media
