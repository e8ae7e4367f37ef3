#pragma once

#include "platform/photolibrary.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace jiyu::library {

// What a change has put on disk for one asset, and what the catalogue records
// of it.
struct StagedResource final {
    platform::AssetResourceType type = platform::AssetResourceType::photo;
    std::string storedName;
    std::int64_t size = 0;
    QByteArray sha256;
};

struct StagedAsset final {
    std::string uuid;
    QString contentIdentifier;
    std::int64_t createdAtMs = 0;
    std::vector<StagedResource> resources;
    bool folderCreated = false;     // staging/<uuid> exists
    bool published = false;         // moved to assets/<uuid>
};

} // namespace jiyu::library
