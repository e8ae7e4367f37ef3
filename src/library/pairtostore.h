#pragma once

// What a save asks for, checked before anything touches the disk: the
// verified Live Photo as the pair to store.

#include "outcome.h"
#include "stagedasset.h"

#include "platform/livephoto.h"

#include <filesystem>
#include <string>

namespace jiyu::library {

// A stored name must stay one entry inside the asset folder, and not be
// the name of the folder's manifest.
bool isAcceptableFileName(const std::string &name);

struct RecordedResource final {
    AssetResourceType type = AssetResourceType::photo;
    std::filesystem::path source;
    std::string storedName;
};

// One Live Photo pair to store as one new asset: its photo and its movie,
// each with the name it is stored under, and the check's answer whose
// files are what is copied.
struct PairToStore final {
    RecordedResource photo;
    RecordedResource movie;
    platform::LivePhotoPtr verified;
};

// The pair of the Live Photo the verifier returned: its photo and movie,
// stored under their own names, copied from its VerifiedFiles. Fails for a
// null Live Photo, one that kept no files, and names that cannot be stored.
Outcome pairToStore(const platform::LivePhotoPtr &livePhoto, PairToStore *pair);

} // namespace jiyu::library
