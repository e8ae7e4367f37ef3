// A library of many tiny assets, for timing what a rebuild costs per folder
// rather than per byte.
//
//   bench_tiny_library LIBRARY COUNT
//
// Writes COUNT asset folders under LIBRARY/assets/ (made if missing), each a
// tiny photo and movie that start as a JPEG and a QuickTime file do, with
// bytes of their own, and the manifest a save writes beside them (the
// library's own code, so that a rebuild takes them in through it). Prints
// "assets N" for the folders written. Nothing else of the library is made:
// its first open does that.

#include "library/manifest.h"
#include "library/sha256pipe.h"

#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>

using jiyu::library::AssetManifest;
using jiyu::library::AssetResourceType;
using jiyu::library::Sha256Pipe;
using jiyu::library::StagedResource;

namespace {

constexpr std::size_t photoBytes = 2048;
constexpr std::size_t movieBytes = 4096;

std::string uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// A JPEG's start of image and JFIF header, or a QuickTime file's 'ftyp'
// box, then bytes of this file's own up to size.
std::string fileBytes(AssetResourceType type, std::size_t size, std::mt19937_64 &random)
{
    static constexpr unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                             0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    static constexpr unsigned char quickTime[] = {0x00, 0x00, 0x00, 0x14, 'f',  't',  'y', 'p', 'q', 't',
                                                  ' ',  ' ',  0x00, 0x00, 0x00, 0x00, 'q', 't', ' ', ' '};
    std::string bytes;
    if (type == AssetResourceType::photo)
        bytes.assign(reinterpret_cast<const char *>(jpeg), sizeof jpeg);
    else
        bytes.assign(reinterpret_cast<const char *>(quickTime), sizeof quickTime);
    while (bytes.size() < size) {
        const std::uint64_t word = random();
        bytes.append(reinterpret_cast<const char *>(&word), std::min<std::size_t>(sizeof word, size - bytes.size()));
    }
    return bytes;
}

bool writeFile(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out.flush());
}

} // namespace

int main(int argc, char **argv)
{
    const long count = argc == 3 ? std::atol(argv[2]) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_tiny_library LIBRARY COUNT\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path assets = fs::path(argv[1]) / "assets";
    std::error_code error;
    fs::create_directories(assets, error);
    if (error) {
        std::fprintf(stderr, "cannot make %s: %s\n", assets.c_str(), error.message().c_str());
        return 1;
    }
    std::mt19937_64 random(20240611);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string catalogue = uuid();
    for (long i = 0; i < count; ++i) {
        AssetManifest manifest;
        manifest.catalogueId = catalogue;
        manifest.asset.uuid = uuid();
        manifest.asset.contentIdentifier = QString::fromStdString(uuid()).toUpper();
        manifest.asset.createdAtMs = now - i * 1000;
        const fs::path folder = assets / manifest.asset.uuid;
        fs::create_directory(folder, error);
        if (error) {
            std::fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), error.message().c_str());
            return 1;
        }
        char stem[32];
        std::snprintf(stem, sizeof stem, "IMG_%05ld", i % 100000);
        for (const auto &[type, size, suffix] : {std::tuple{AssetResourceType::photo, photoBytes, ".JPG"},
                                                 std::tuple{AssetResourceType::pairedVideo, movieBytes, ".MOV"}}) {
            StagedResource resource;
            resource.type = type;
            resource.storedName = std::string(stem) + suffix;
            const std::string bytes = fileBytes(type, size, random);
            resource.size = std::int64_t(bytes.size());
            resource.sha256 = Sha256Pipe::digest(bytes.data(), bytes.size());
            if (resource.sha256.size() != 32 || !writeFile(folder / resource.storedName, bytes)) {
                std::fprintf(stderr, "cannot write %s\n", (folder / resource.storedName).c_str());
                return 1;
            }
            manifest.asset.resources.push_back(std::move(resource));
        }
        const QByteArray text = manifest.serialize();
        if (!writeFile(folder / AssetManifest::fileName, text.toStdString())) {
            std::fprintf(stderr, "cannot write %s\n", (folder / AssetManifest::fileName).c_str());
            return 1;
        }
    }
    std::printf("assets %ld\n", count);
    return 0;
}
