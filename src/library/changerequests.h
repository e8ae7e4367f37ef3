#pragma once

// What a change asks for, checked before anything touches the disk: one
// verified Live Photo (a save), or the requests a change block records (the
// library's own change interface).

#include "librarysupport.h"

#include "platform/photolibrary.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace jiyu::library {

// A stored name must stay one entry inside the asset folder, and not be
// the name of the folder's manifest.
bool isAcceptableFileName(const std::string &name);

struct RecordedResource final {
    platform::AssetResourceType type = platform::AssetResourceType::photo;
    std::filesystem::path source;
    std::string storedName;
};

class CreationRequest final : public platform::AssetCreationRequest {
public:
    void addResource(platform::AssetResourceType type, const std::filesystem::path &file,
                     const platform::AssetResourceCreationOptions *options) override;
    void useVerifiedLivePhoto(platform::LivePhotoPtr verified) override;
    void seal() { sealed_ = true; }

    std::vector<RecordedResource> resources;
    // The loader's answer for these resources, when the caller handed it on.
    platform::LivePhotoPtr verified;
    bool tooMany = false;

private:
    bool sealed_ = false;
};

class ChangeRequests final : public platform::PhotoChangeRequests {
public:
    platform::AssetCreationRequest &creationRequestForAsset() override;

    // Calls through a reference kept past the block are ignored.
    void seal();

    // Runs the block into this object and seals it; then checks that each
    // request is one photo and one paired video with distinct, storable
    // names.
    Outcome record(const platform::PhotoLibrary::ChangeBlock &block);

    // One asset from the Live Photo the verifier returned: its photo and
    // movie, stored under their own names, copied from its VerifiedFiles.
    // Checked as record checks a block's requests.
    Outcome takeLivePhoto(const platform::LivePhotoPtr &livePhoto);

    std::deque<CreationRequest> requests;
    bool tooMany = false;

private:
    Outcome check() const;

    CreationRequest overflow_;
    bool sealed_ = false;
};

} // namespace jiyu::library
