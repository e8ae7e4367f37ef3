#pragma once

#include "changes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace jiyu::library {

// What a change has put on disk for one asset, and what the catalogue records
// of it.
struct StagedResource final {
    AssetResourceType type = AssetResourceType::photo;
    std::string storedName;
    std::int64_t size = 0;
    QByteArray sha256;
};

struct StagedAsset final {
    std::string uuid;
    // Its name in staging/: "<uuid>.<machine id>" for what this version
    // stages, the bare UUID for what earlier versions left.
    std::string stagedName;
    QString contentIdentifier;
    std::int64_t createdAtMs = 0;
    std::vector<StagedResource> resources;
    bool folderCreated = false;     // staging/<stagedName> exists
    bool published = false;         // moved to assets/<uuid>
};

// staging/'s name for a folder of this machine's.
inline std::string stagedNameOf(const std::string &uuid, const std::string &machineId)
{
    return uuid + '.' + machineId;
}

} // namespace jiyu::library
