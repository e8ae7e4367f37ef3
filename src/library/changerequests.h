#pragma once

// What a change asks for, checked before anything touches the disk: one
// verified Live Photo (a save), or the requests a change block records (the
// library's own change interface). Either comes down to pairs to store.

#include "outcome.h"

#include "changes.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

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
// each with the name it is stored under, and the check's answer for them
// when the caller has one.
struct PairToStore final {
    RecordedResource photo;
    RecordedResource movie;
    platform::LivePhotoPtr verified;
};

// What a change block records for one asset, checked into a PairToStore
// once the block has run.
class CreationRequest final : public AssetCreationRequest {
public:
    void addResource(AssetResourceType type, const std::filesystem::path &file,
                     const AssetResourceCreationOptions *options) override;
    void useVerifiedLivePhoto(platform::LivePhotoPtr verified) override;
    void seal() { sealed_ = true; }

    std::vector<RecordedResource> resources;
    // The loader's answer for these resources, when the caller handed it on.
    platform::LivePhotoPtr verified;
    bool tooMany = false;

private:
    bool sealed_ = false;
};

class ChangeRequests final : public PhotoChangeRequests {
public:
    AssetCreationRequest &creationRequestForAsset() override;

    // Calls through a reference kept past the block are ignored.
    void seal();

    // Runs the block into this object and seals it; then checks that each
    // request is one photo and one paired video with distinct, storable
    // names, and makes it a pair.
    Outcome record(const PhotoLibrary::ChangeBlock &block);

    // One asset from the Live Photo the verifier returned: its photo and
    // movie, stored under their own names, copied from its VerifiedFiles.
    // Its names are checked as a block's are.
    Outcome takeLivePhoto(const platform::LivePhotoPtr &livePhoto);

    // What the change stores, in order.
    std::vector<PairToStore> pairs;

private:
    Outcome takeRequests();

    std::deque<CreationRequest> requests_;
    bool tooMany_ = false;
    CreationRequest overflow_;
    bool sealed_ = false;
};

} // namespace jiyu::library
