// One whole save, as a process: opens a fresh library at LIBRARY, stores the
// pair as one asset and exits once the change is durable.
//
//   bench_save LIBRARY PHOTO MOVIE [--any-verifier]
//
// --any-verifier skips the Live Photo check (for a build whose reader does
// not recognise the pair); the real check is the default.

#include "library/sqlitephotolibrary.h"

#include <cstdio>
#include <cstring>
#include <future>

using namespace jiyu::platform;
using namespace jiyu::library;

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_save LIBRARY PHOTO MOVIE [--any-verifier]\n");
        return 64;
    }
    const std::filesystem::path photo = argv[2];
    const std::filesystem::path movie = argv[3];
    SqlitePhotoLibrary::Verifier verifier;
    if (argc > 4 && std::strcmp(argv[4], "--any-verifier") == 0) {
        verifier = [](const std::filesystem::path &p, const std::filesystem::path &m) {
            auto live = std::make_shared<LivePhoto>();
            live->photo = p;
            live->movie = m;
            return LivePhotoPtr(live);
        };
    }
    SqlitePhotoLibrary library(argv[1], verifier);
    std::promise<std::optional<PhotoLibraryError>> done;
    library.performChanges(
        [&](PhotoChangeRequests &changes) {
            AssetCreationRequest &request = changes.creationRequestForAsset();
            request.addResource(AssetResourceType::photo, photo, nullptr);
            request.addResource(AssetResourceType::pairedVideo, movie, nullptr);
        },
        [&done](bool, const std::optional<PhotoLibraryError> &error) { done.set_value(error); });
    const std::optional<PhotoLibraryError> error = done.get_future().get();
    if (error) {
        std::fprintf(stderr, "save failed: %s\n", error->message.toUtf8().constData());
        return 1;
    }
    return 0;
}
