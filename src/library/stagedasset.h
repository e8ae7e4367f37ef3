#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace jiyu::library {

// A resource's type as the manifest and the catalogue number it: 1 the
// photo, 9 its paired video.
enum class AssetResourceType : int { photo = 1, pairedVideo = 9 };

// What a change has put on disk for one asset, and what the catalogue records
// of it.
struct StagedResource final {
    AssetResourceType type = AssetResourceType::photo;
    // The file's name in the asset folder: the original name, unless the
    // disk refused it (diskSafeName).
    std::string storedName;
    std::int64_t size = 0;
    QByteArray sha256;
    // The original name, byte for byte, when the disk took only another
    // name; empty when the file is stored under its original name.
    std::string originalName = {};

    const std::string &original() const { return originalName.empty() ? storedName : originalName; }
};

struct StagedAsset final {
    std::string uuid;
    // Its name in staging/: "<uuid>.<machine id>" for what this version
    // stages, the bare UUID for what earlier versions left.
    std::string stagedName;
    QString contentIdentifier;
    std::int64_t createdAtMs = 0;
    std::vector<StagedResource> resources;
    bool folderCreated = false; // staging/<stagedName> exists
    bool published = false;     // moved to assets/<uuid>
    // The manifest as the stager wrote it: what a folder moved without
    // RENAME_NOREPLACE is recognised by.
    QByteArray manifest = {};
};

// A name that file systems of other systems take (exFAT, NTFS, FAT refuse
// : ? " < > | * \ and control characters): each such character as its
// fullwidth form (U+FF1A ...) or its control picture (U+2401 ...), as
// folder-sync and cloud tools store them. Only for a name the disk refused.
std::string diskSafeName(const std::string &name);

// staging/'s name for a folder of this machine's.
inline std::string stagedNameOf(const std::string &uuid, const std::string &machineId)
{
    return uuid + '.' + machineId;
}

} // namespace jiyu::library
