#pragma once

// The small text file each asset folder carries beside its two files, so that
// the folder says by itself what it holds: which asset it is, the pair's
// identifier, and each file's type, name, size and SHA-256. A rebuild takes a
// folder that matches its manifest in without decoding the pair again, and a
// staged folder whose catalogue is gone can prove it is whole.

#include "stagedasset.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace jiyu::library {

struct AssetManifest final {
    static constexpr char fileName[] = "manifest.jiyu";
    static constexpr int formatVersion = 1;
    // Larger than any manifest the library writes; a bigger file is not one.
    static constexpr std::size_t maxBytes = 4096;

    StagedAsset asset;       // uuid, identifier, time, resources (names, type, size, hash)
    std::string catalogueId; // the catalogue the change was staged against

    // Lines of "key value"; names and the identifier in hex, so that any
    // bytes survive; "end" last, so that a file cut short is not complete.
    QByteArray serialize() const;
    // Nothing for a file that is not a whole manifest of this format.
    static std::optional<AssetManifest> parse(const QByteArray &bytes);
};

} // namespace jiyu::library
