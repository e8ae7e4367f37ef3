#pragma once

#include "bytesource.h"

#include "platform/livephoto.h"

#include <QMutex>

#include <cstddef>
#include <deque>
#include <memory>

namespace jiyu::media {

// The pairs that passed the full check lately, by the identity of both files
// (device, inode, size, modification and change times, taken from the open
// files before they are read): asked again about the same unchanged files,
// readLivePhoto answers at once with the Live Photo remembered (the same
// VerifiedFiles, their descriptors still open). A write that moves none of
// those times (through a shared mapping) goes unseen here; the digest
// comparison at the store catches it. Only saves work: the loader has just
// checked the files the library is asked to store, and choosing the same
// folder again costs nothing.
//
// One object, made by the composition root and handed to the loader and the
// library (tests make their own); safe to use from any thread.
class VerifiedPairs final {
public:
    explicit VerifiedPairs(std::size_t capacity = 4);
    Q_DISABLE_COPY_MOVE(VerifiedPairs)

    platform::LivePhotoPtr find(const FileIdentity &photo, const FileIdentity &movie) const;
    void remember(const FileIdentity &photo, const FileIdentity &movie, platform::LivePhotoPtr live);

private:
    struct Entry;
    const std::size_t capacity_;
    mutable QMutex mutex_;
    std::deque<std::shared_ptr<const Entry>> entries_;
};

} // namespace jiyu::media
