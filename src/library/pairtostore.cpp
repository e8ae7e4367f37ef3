/*
 * Checks a verified Live Photo before any disk work and packs it into a PairToStore. Both files
 * must have been kept, each name must be one acceptable folder entry, and the two names must
 * differ.
 */
#include "pairtostore.h"

#include "manifest.h"

#include <cerrno>
#include <climits>

namespace jiyu::library {

using namespace platform;

bool isAcceptableFileName(const std::string &name)
{
    // NAME_MAX bounds the bytes of one entry. The manifest's name is reserved so that a resource
    // never overwrites it.
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".."
        && name.find('/') == std::string::npos && name.find('\0') == std::string::npos
        && name != AssetManifest::fileName;
}

Outcome pairToStore(const LivePhotoPtr &livePhoto, PairToStore *pair)
{
    if (!livePhoto)
        return failure(EINVAL, QStringLiteral("no Live Photo to save"));
    // An answer that kept no files vouches for no bytes.
    if (!livePhoto->photoFile || !livePhoto->movieFile)
        return failure(EINVAL, QStringLiteral("the Live Photo carries no verified files"));
    // Each stored name is the last component of its source path.
    PairToStore taken{{AssetResourceType::photo, livePhoto->photo, livePhoto->photo.filename().native()},
                      {AssetResourceType::pairedVideo, livePhoto->movie, livePhoto->movie.filename().native()},
                      livePhoto};
    if (!isAcceptableFileName(taken.photo.storedName) || !isAcceptableFileName(taken.movie.storedName))
        return failure(EINVAL, QStringLiteral("a resource's file name cannot be stored"));
    if (taken.photo.storedName == taken.movie.storedName)
        return failure(EINVAL, QStringLiteral("photo and paired video have the same file name"));
    *pair = std::move(taken);
    return std::nullopt;
}

} // namespace jiyu::library
