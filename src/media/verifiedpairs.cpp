/*
 * A mutex-guarded, most-recent-first list that remembers a Live Photo against the identities of
 * its photo and movie files; find scans it linearly, and remember puts the newest pair at the
 * front.
 */
#include "verifiedpairs.h"

#include <QMutexLocker>

namespace jiyu::media {

struct VerifiedPairs::Entry {
    FileIdentity photo;
    FileIdentity movie;
    platform::LivePhotoPtr live;
};

VerifiedPairs::VerifiedPairs(std::size_t capacity) : capacity_(capacity) {}

platform::LivePhotoPtr VerifiedPairs::find(const FileIdentity &photo, const FileIdentity &movie) const
{
    QMutexLocker lock(&mutex_);
    for (const auto &e : entries_)
        if (e->photo == photo && e->movie == movie)
            return e->live;
    return nullptr;
}

void VerifiedPairs::remember(const FileIdentity &photo, const FileIdentity &movie, platform::LivePhotoPtr live)
{
    QMutexLocker lock(&mutex_);
    // Drops any earlier entry for the pair, so each pair appears once and an old entry is removed
    // even when capacity is zero.
    std::erase_if(entries_, [&](const auto &e) { return e->photo == photo && e->movie == movie; });
    if (capacity_ == 0)
        return;
    entries_.push_front(std::make_shared<const Entry>(Entry{photo, movie, std::move(live)}));
    // Evicts the oldest: with capacity 4, remembering a fifth pair drops the first.
    if (entries_.size() > capacity_)
        entries_.pop_back();
}

} // namespace jiyu::media
