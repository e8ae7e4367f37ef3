// The app's own check and library, one call per process, for the test that
// shares a library between two machines through Syncthing
// (tests/sync/sync_library.py). Each run is one machine's app: the caller
// gives it that machine's HOME and XDG_STATE_HOME.
//
//   syncdriver save LIBRARY PHOTO MOVIE
//       Checks the pair with the loader (the full check), asks the library
//       for add-only access and saves the Live Photo, as the window does.
//       Prints the stored photo's path; exit status 1 (the reason on
//       standard error) when the pair is refused, access is not granted or
//       the save fails.
//   syncdriver list LIBRARY
//       Opens the library as the app does and prints the identifier of each
//       asset its catalogue then holds, one a line, sorted.
//   syncdriver make DIR STEM IDENTIFIER
//       Writes a small verifiable pair DIR/STEM.jpg, DIR/STEM.mov carrying
//       IDENTIFIER and prints both paths, one a line.
//
// Exit status 64 for a wrong command line.

#include "library/sqlitephotolibrary.h"
#include "media/livephotoreader.h"
#include "media/medialivephotoloader.h"
#include "support/livephotofixtures.h"

#include <QCoreApplication>
#include <QFile>

#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>

using namespace jiyu;

namespace {

int save(const std::filesystem::path &location, const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    // Shared by the check and the library, as in the app: the library then
    // stores the very descriptors the check read.
    auto remembered = std::make_shared<media::VerifiedPairs>();
    platform::LivePhotoPtr live;
    {
        media::MediaLivePhotoLoader loader(remembered);
        std::promise<platform::LivePhotoPtr> answer;
        loader.verify({photo, movie}, [&answer](platform::Verification verification) {
            answer.set_value(std::move(verification.livePhoto));
        });
        live = answer.get_future().get();
    }
    if (!live) {
        std::cerr << "not a Live Photo: " << photo << ' ' << movie << std::endl;
        return 1;
    }

    library::SqlitePhotoLibrary photos(location, remembered);
    platform::LivePhotoLibrary &app = photos;
    std::promise<platform::PhotoAccess> access;
    app.requestAddAccess([&access](platform::PhotoAccess granted) { access.set_value(granted); });
    if (const platform::PhotoAccess granted = access.get_future().get(); granted != platform::PhotoAccess::granted) {
        std::cerr << "access not granted: " << int(granted) << std::endl;
        return 1;
    }
    std::promise<platform::SaveResult> saved;
    app.saveLivePhoto(live, [&saved](const platform::SaveResult &result) { saved.set_value(result); });
    const platform::SaveResult result = saved.get_future().get();
    if (result.outcome != platform::SaveResult::Outcome::saved) {
        std::cerr << "save failed: " << result.developerMessage.toStdString() << std::endl;
        return 1;
    }
    std::cout << result.storedPhoto.native() << std::endl;
    return 0;
}

int list(const std::filesystem::path &location)
{
    QString error;
    // With the full check on the folders it takes in, as the app's.
    library::SqlitePhotoLibrary opened(location);
    const std::vector<std::string> uuids = opened.openAndListAssets(&error);
    if (!error.isEmpty()) {
        std::cerr << "open failed: " << error.toStdString() << std::endl;
        return 1;
    }
    for (const std::string &uuid : uuids)
        std::cout << uuid << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int make(const char *dir, const char *stem, const char *identifier)
{
    const testing::PairFiles files =
        testing::writeLivePhotoPair(QFile::decodeName(dir), QFile::decodeName(stem), QString::fromUtf8(identifier));
    if (files.photo.isEmpty()) {
        std::cerr << "cannot write a pair into " << dir << std::endl;
        return 1;
    }
    std::cout << QFile::encodeName(files.photo).constData() << '\n'
              << QFile::encodeName(files.movie).constData() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "save" && argc == 5)
        return save(argv[2], argv[3], argv[4]);
    if (mode == "list" && argc == 3)
        return list(argv[2]);
    if (mode == "make" && argc == 5)
        return make(argv[2], argv[3], argv[4]);
    std::cerr << "usage: syncdriver save LIBRARY PHOTO MOVIE | list LIBRARY | make DIR STEM IDENTIFIER" << std::endl;
    return 64;
}
