/*
 * Turns what a change asks for into checked photo-and-paired-video pairs. `record` runs a change
 * block against this object and turns any exception into a failure. It then seals every request so
 * that references the block kept are ignored, and `takeRequests` checks each request into a
 * `PairToStore`. `takeLivePhoto` builds one pair straight from a verified Live Photo. The caps
 * bound what a block can make the worker hold: requests past the cap go to one spare request that
 * never becomes a pair.
 */
#include "changerequests.h"

#include "manifest.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <exception>

namespace jiyu::library {

using namespace platform;

namespace {

// The app records one asset with two resources; these only bound what a
// misbehaving change block can make the worker hold.
constexpr std::size_t maxCreationRequests = 64;
constexpr std::size_t maxResourcesPerRequest = 8;

} // namespace

bool isAcceptableFileName(const std::string &name)
{
    // The NUL test matters because a `std::string` can carry an embedded NUL that a C file call
    // would silently cut short.
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".."
        && name.find('/') == std::string::npos && name.find('\0') == std::string::npos
        && name != AssetManifest::fileName;
}

void CreationRequest::addResource(AssetResourceType type, const std::filesystem::path &file,
                                  const AssetResourceCreationOptions *options)
{
    if (sealed_)
        return;
    // The ninth resource is dropped, and the flag makes `takeRequests` fail the whole change with
    // `E2BIG` rather than store a partial request.
    if (resources.size() >= maxResourcesPerRequest) {
        tooMany = true;
        return;
    }
    RecordedResource resource;
    resource.type = type;
    resource.source = file;
    // The option's name is put into the local file-name encoding; neither name is checked here,
    // only in `takeRequests`.
    resource.storedName = options && options->originalFilename
        ? QFile::encodeName(*options->originalFilename).toStdString()
        : file.filename().native();
    resources.push_back(std::move(resource));
}

void CreationRequest::useVerifiedLivePhoto(platform::LivePhotoPtr livePhoto)
{
    if (!sealed_)
        verified = std::move(livePhoto);
}

AssetCreationRequest &ChangeRequests::creationRequestForAsset()
{
    // The 65th request, or any after sealing, gets the spare request, which `takeRequests` never
    // reads; only an overflow before sealing fails the change.
    if (sealed_ || requests_.size() >= maxCreationRequests) {
        tooMany_ = !sealed_;
        return overflow_;
    }
    // `requests_` is a deque, so earlier references handed to the block stay valid as it grows.
    return requests_.emplace_back();
}

void ChangeRequests::seal()
{
    sealed_ = true;
    // The spare request is sealed too, so late calls cannot keep filling it.
    overflow_.seal();
    for (CreationRequest &request : requests_)
        request.seal();
}

Outcome ChangeRequests::record(const PhotoLibrary::ChangeBlock &block)
{
    try {
        if (block)
            block(*this);
    } catch (const std::exception &e) {
        return failure(-1, QStringLiteral("change block threw: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return failure(-1, QStringLiteral("change block threw"));
    }
    // Sealing before the check keeps a kept reference from changing a request while it is being
    // made into a pair.
    seal();
    return takeRequests();
}

namespace {

Outcome checkNames(const PairToStore &pair)
{
    if (!isAcceptableFileName(pair.photo.storedName) || !isAcceptableFileName(pair.movie.storedName))
        return failure(EINVAL, QStringLiteral("a resource's file name cannot be stored"));
    if (pair.photo.storedName == pair.movie.storedName)
        return failure(EINVAL, QStringLiteral("photo and paired video have the same file name"));
    return std::nullopt;
}

} // namespace

Outcome ChangeRequests::takeLivePhoto(const LivePhotoPtr &livePhoto)
{
    seal();
    if (!livePhoto)
        return failure(EINVAL, QStringLiteral("no Live Photo to save"));
    // Each file is stored under the last component of its own path.
    PairToStore pair{{AssetResourceType::photo, livePhoto->photo, livePhoto->photo.filename().native()},
                     {AssetResourceType::pairedVideo, livePhoto->movie, livePhoto->movie.filename().native()},
                     livePhoto};
    if (auto error = checkNames(pair))
        return error;
    pairs.push_back(std::move(pair));
    return std::nullopt;
}

// Each request must be exactly one photo and one paired video.
Outcome ChangeRequests::takeRequests()
{
    if (tooMany_)
        return failure(E2BIG, QStringLiteral("more than %1 creation requests in one change").arg(maxCreationRequests));
    std::vector<PairToStore> taken;
    for (const CreationRequest &request : requests_) {
        if (request.tooMany)
            return failure(E2BIG, QStringLiteral("too many resources on one creation request"));
        const RecordedResource *photo = nullptr;
        const RecordedResource *movie = nullptr;
        int photos = 0;
        int videos = 0;
        for (const RecordedResource &resource : request.resources) {
            if (resource.type == AssetResourceType::photo) {
                ++photos;
                photo = &resource;
            } else if (resource.type == AssetResourceType::pairedVideo) {
                ++videos;
                movie = &resource;
            }
            if (!isAcceptableFileName(resource.storedName))
                return failure(EINVAL, QStringLiteral("a resource's file name cannot be stored"));
        }
        // The size test rejects a third resource of another type, which neither counter sees: one
        // photo, one video and one other gives 1, 1 and size 3.
        if (photos != 1 || videos != 1 || request.resources.size() != 2)
            return failure(EINVAL, QStringLiteral("a creation request needs one photo and one paired video"));
        PairToStore pair{*photo, *movie, request.verified};
        if (auto error = checkNames(pair))
            return error;
        taken.push_back(std::move(pair));
    }
    // `pairs` is replaced only once every request has passed; any failure leaves it as it was.
    pairs = std::move(taken);
    return std::nullopt;
}

} // namespace jiyu::library
