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
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".."
        && name.find('/') == std::string::npos && name.find('\0') == std::string::npos
        && name != AssetManifest::fileName;
}

void CreationRequest::addResource(AssetResourceType type, const std::filesystem::path &file,
                                  const AssetResourceCreationOptions *options)
{
    if (sealed_)
        return;
    if (resources.size() >= maxResourcesPerRequest) {
        tooMany = true;
        return;
    }
    RecordedResource resource;
    resource.type = type;
    resource.source = file;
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
    if (sealed_ || requests.size() >= maxCreationRequests) {
        tooMany = !sealed_;
        return overflow_;
    }
    return requests.emplace_back();
}

void ChangeRequests::seal()
{
    sealed_ = true;
    overflow_.seal();
    for (CreationRequest &request : requests)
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
    seal();
    return check();
}

Outcome ChangeRequests::takeLivePhoto(const LivePhotoPtr &livePhoto)
{
    if (!livePhoto)
        return failure(EINVAL, QStringLiteral("no Live Photo to save"));
    CreationRequest &request = requests.emplace_back();
    request.resources.push_back({AssetResourceType::photo, livePhoto->photo, livePhoto->photo.filename().native()});
    request.resources.push_back({AssetResourceType::pairedVideo, livePhoto->movie, livePhoto->movie.filename().native()});
    request.verified = livePhoto;
    seal();
    return check();
}

Outcome ChangeRequests::check() const
{
    if (tooMany)
        return failure(E2BIG, QStringLiteral("more than %1 creation requests in one change").arg(maxCreationRequests));

    for (const CreationRequest &request : requests) {
        if (request.tooMany)
            return failure(E2BIG, QStringLiteral("too many resources on one creation request"));
        int photos = 0;
        int videos = 0;
        for (const RecordedResource &resource : request.resources) {
            if (resource.type == AssetResourceType::photo)
                ++photos;
            else if (resource.type == AssetResourceType::pairedVideo)
                ++videos;
            if (!isAcceptableFileName(resource.storedName))
                return failure(EINVAL, QStringLiteral("a resource's file name cannot be stored"));
        }
        if (photos != 1 || videos != 1 || request.resources.size() != 2)
            return failure(EINVAL, QStringLiteral("a creation request needs one photo and one paired video"));
        if (request.resources[0].storedName == request.resources[1].storedName)
            return failure(EINVAL, QStringLiteral("photo and paired video have the same file name"));
    }
    return std::nullopt;
}

} // namespace jiyu::library
