// libFuzzer target: the asset manifest an asset folder carries
// (library/manifest.h), which recovery and a rebuild read from folders that
// may have been cut short, edited or replaced. Whatever parses must write
// back to a manifest that parses to the same asset, and that writing is a
// fixed point.
#include "library/manifest.h"

#include <cstdlib>

using namespace jiyu::library;

namespace {

bool sameAsset(const AssetManifest &a, const AssetManifest &b)
{
    if (a.asset.uuid != b.asset.uuid || a.catalogueId != b.catalogueId
        || a.asset.contentIdentifier != b.asset.contentIdentifier || a.asset.createdAtMs != b.asset.createdAtMs
        || a.asset.resources.size() != b.asset.resources.size())
        return false;
    for (std::size_t i = 0; i < a.asset.resources.size(); ++i) {
        const StagedResource &x = a.asset.resources[i];
        const StagedResource &y = b.asset.resources[i];
        if (x.type != y.type || x.storedName != y.storedName || x.size != y.size || x.sha256 != y.sha256)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<AssetManifest> manifest = AssetManifest::parse(bytes);
    if (!manifest)
        return 0;
    if (size > AssetManifest::maxBytes)
        std::abort();
    // What the library relies on when it takes a folder in.
    const auto &resources = manifest->asset.resources;
    if (manifest->asset.uuid.find_first_of(" \n") != std::string::npos || resources.size() != 2
        || resources[0].type == resources[1].type || resources[0].storedName.empty()
        || resources[0].storedName == resources[1].storedName)
        std::abort();
    for (const StagedResource &resource : resources) {
        if (resource.size < 0 || resource.sha256.size() != 32)
            std::abort();
    }

    const QByteArray written = manifest->serialize();
    // An identifier of invalid UTF-8 is written back as replacement
    // characters, which may not fit the size a manifest may have.
    if (written.size() > qsizetype(AssetManifest::maxBytes))
        return 0;
    const std::optional<AssetManifest> again = AssetManifest::parse(written);
    if (!again || !sameAsset(*manifest, *again) || again->serialize() != written)
        std::abort();
    return 0;
}
