// One whole save, as a process: verifies the pair, opens a fresh library at
// LIBRARY, asks for add-only access and saves the verified Live Photo as the
// app does, and exits once it is durable.
//
//   bench_save LIBRARY PHOTO MOVIE [--any-verifier] [--after-verify]
//   bench_save --rebuild LIBRARY
//   bench_save --grow LIBRARY COUNT
//
// --any-verifier skips the Live Photo check (for a build whose reader does
// not recognise the pair); the real check is the default. Either answer keeps
// the files it read with their SHA-256, as the loader's does.
// --after-verify prints "ms X" for the span from the access request to the
// save's answer alone, the check before it left out.
// --rebuild forgets this machine's catalogue of the library at LIBRARY and
// opens it, so that the catalogue is built again from the asset folders;
// prints "ms X" for the open and "assets N".
// --grow takes the library at LIBRARY, which holds one asset folder, to COUNT
// folders: copies of that one under new UUIDs, with manifests that say so;
// then builds its catalogue again from them, as --rebuild does.

#include "library/manifest.h"
#include "library/sha256pipe.h"
#include "library/sqlitephotolibrary.h"
#include "media/livephotoreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <QUuid>

using namespace jiyu::platform;
using namespace jiyu::library;
using jiyu::library::AssetManifest;

namespace {

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A file as a check that accepts anything would keep it: open, with the
// size and SHA-256 of what it read.
VerifiedFilePtr keptFile(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::string bytes;
    char buffer[1 << 16];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, std::size_t(got));
    const QByteArray digest = jiyu::library::Sha256Pipe::digest(bytes.data(), bytes.size());
    if (got < 0 || digest.size() != 32) {
        ::close(fd);
        return nullptr;
    }
    Sha256Digest sha256{};
    std::memcpy(sha256.data(), digest.constData(), sha256.size());
    return std::make_shared<const VerifiedFile>(path, jiyu::posix::UniqueFd(fd), bytes.size(), sha256);
}

int rebuild(const char *location)
{
    std::error_code ec;
    const std::filesystem::path bookkeeping = SqlitePhotoLibrary::bookkeepingFolder(location);
    if (bookkeeping.empty()) {
        std::fprintf(stderr, "no bookkeeping folder for %s\n", location);
        return 1;
    }
    std::filesystem::remove_all(bookkeeping, ec);
    const auto start = std::chrono::steady_clock::now();
    QString error;
    SqlitePhotoLibrary opened{std::filesystem::path(location)};
    const std::vector<std::string> assets = opened.openAndListAssets(&error);
    const double ms = msSince(start);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "open failed: %s\n", error.toUtf8().constData());
        return 1;
    }
    std::printf("ms %.3f\nassets %zu\n", ms, assets.size());
    return 0;
}

int grow(const char *location, long count)
{
    namespace fs = std::filesystem;
    const fs::path assets = fs::path(location) / "assets";
    const fs::path first = *fs::directory_iterator(assets);
    std::ifstream in(first / AssetManifest::fileName, std::ios::binary);
    const std::string manifest{std::istreambuf_iterator<char>(in), {}};
    const std::string uuid = first.filename().native();
    for (long i = 1; i < count; ++i) {
        const std::string copy = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const fs::path folder = assets / copy;
        fs::create_directory(folder);
        for (const auto &file : fs::directory_iterator(first)) {
            if (file.path().filename() != AssetManifest::fileName)
                fs::copy_file(file.path(), folder / file.path().filename());
        }
        std::string text = manifest;
        text.replace(text.find(uuid), uuid.size(), copy);
        std::ofstream(folder / AssetManifest::fileName, std::ios::binary) << text;
    }
    return rebuild(location);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--rebuild") == 0)
        return rebuild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--grow") == 0)
        return grow(argv[2], std::atol(argv[3]));
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_save LIBRARY PHOTO MOVIE [--any-verifier] [--after-verify]\n"
                     "       bench_save --rebuild LIBRARY\n");
        return 64;
    }
    const std::filesystem::path photo = argv[2];
    const std::filesystem::path movie = argv[3];
    SqlitePhotoLibrary::Verifier verifier;
    bool afterVerify = false;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--after-verify") == 0)
            afterVerify = true;
        else if (std::strcmp(argv[i], "--any-verifier") == 0)
            verifier = [](const std::filesystem::path &p, const std::filesystem::path &m) {
                auto live = std::make_shared<LivePhoto>();
                live->photo = p;
                live->movie = m;
                // Well formed, as a camera's is: folders are taken in by
                // their manifests only then.
                live->contentIdentifier = QStringLiteral("BENCH-ANY-PAIR");
                live->photoFile = keptFile(p);
                live->movieFile = keptFile(m);
                if (!live->photoFile || !live->movieFile)
                    return LivePhotoPtr();
                return LivePhotoPtr(live);
            };
    }
    // Verified first, as the loader does before the save is offered; the
    // whole-process figures include this check, the after-verify span not.
    const LivePhotoPtr verified = verifier ? verifier(photo, movie) : jiyu::media::readLivePhoto(photo, movie, nullptr);
    if (!verified) {
        std::fprintf(stderr, "the pair does not verify\n");
        return 1;
    }
    SqlitePhotoLibrary library(argv[1], verifier);
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::optional<QString>> done;
    // As the controller does: add-only access, then the verified Live Photo.
    library.requestAddAccess([&library, &done, verified](PhotoAccess access) {
        if (access != PhotoAccess::granted) {
            done.set_value(QStringLiteral("access refused"));
            return;
        }
        library.saveLivePhoto(verified, [&done](const SaveResult &result) {
            done.set_value(result.outcome == SaveResult::Outcome::saved
                               ? std::nullopt
                               : std::optional<QString>(result.developerMessage));
        });
    });
    const std::optional<QString> error = done.get_future().get();
    const double ms = msSince(start);
    if (error) {
        std::fprintf(stderr, "save failed: %s\n", error->toUtf8().constData());
        return 1;
    }
    if (afterVerify)
        std::printf("ms %.3f\n", ms);
    return 0;
}
