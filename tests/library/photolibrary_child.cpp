// A separate process for the photo library tests that need one: a save that
// is killed part-way, two processes saving at once, access asked for by
// another user, a library on a read-only mount.
//
//   photolibrary_child save LIBRARY PHOTO MOVIE [--times K] [--pause N]
//       Saves the pair K times (default 1) with a verifier that accepts any
//       pair; each save is of a pair of its own (a copy of PHOTO whose bytes
//       after its first 16 are stamped with this process and the save's
//       number, beside it in a folder of its own, same name and size), so
//       that no two saves hold the same bytes. With --pause, prints "paused N STEP" right before step N of the
//       first change and waits for a line on standard input before going on.
//       Prints "steps S" (the steps of the first change), then "saved" or
//       "failed CODE" per change. Exit status 0 when every change succeeded.
//       With --arm-open 1, counting starts before the library is opened, so
//       that the steps of mending it are numbered too; then it first prints
//       "open steps S" (the steps of that open).
//   photolibrary_child where HOME
//       Prints the default library location's bytes, hex-encoded, with
//       HOME set to the hex-decoded bytes given, or unset for "-".
//   photolibrary_child auth LIBRARY [--as-nobody]
//       Prints "status S".
//   photolibrary_child readonly MOUNTPOINT PHOTO MOVIE
//       In a private mount namespace, mounts an empty read-only tmpfs on
//       MOUNTPOINT and prints "missing S", "existing S" (statuses for a
//       library folder inside it that does not exist yet, and for the mount
//       point itself) and "save CODE" (0 on success). Exit status 77 when
//       this process may not mount.

#include "library/sqlitephotolibrary.h"
#include "photolibrarysteps.h"
#include "support/verifiedpair.h"

#include <QFile>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

using namespace jiyu::platform;
using namespace jiyu::library;
using jiyu::testing::testOps;

namespace {

LivePhotoPtr acceptAnyPair(const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    return jiyu::testing::verifiedPair(photo, movie, QStringLiteral("CHILD-PROCESS-PAIR"));
}

// Verified, then saved as the app does; 0, or the errno value the failure
// names.
int saveOnce(LivePhotoLibrary &library, const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    std::promise<int> done;
    library.saveLivePhoto(acceptAnyPair(photo, movie), [&done](const SaveResult &result) {
        done.set_value(
            result.outcome == SaveResult::Outcome::saved ? 0 : jiyu::testing::errnoNamedIn(result.developerMessage));
    });
    return done.get_future().get();
}

const char *accessName(LivePhotoLibrary &library)
{
    std::promise<PhotoAccess> answer;
    library.requestAddAccess([&answer](PhotoAccess access) { answer.set_value(access); });
    switch (answer.get_future().get()) {
    case PhotoAccess::granted: return "granted";
    case PhotoAccess::restricted: return "restricted";
    case PhotoAccess::denied: break;
    }
    return "denied";
}

// PHOTO made unique to this process and save i, with the same name and size.
std::filesystem::path distinctPhoto(const std::filesystem::path &photo, int i)
{
    QFile in(QFile::decodeName(photo.c_str()));
    if (!in.open(QIODevice::ReadOnly))
        return photo;
    QByteArray bytes = in.readAll();
    const QByteArray stamp = "child " + QByteArray::number(qint64(::getpid())) + ' ' + QByteArray::number(i) + ' ';
    // After the first bytes, which say it is a JPEG.
    if (bytes.size() > 16 + stamp.size())
        bytes.replace(16, stamp.size(), stamp);
    const std::filesystem::path folder =
        photo.parent_path() / ("child-" + std::to_string(::getpid()) + '-' + std::to_string(i));
    std::filesystem::create_directory(folder);
    QFile out(QFile::decodeName((folder / photo.filename()).c_str()));
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return photo;
    return folder / photo.filename();
}

int save(int argc, char **argv)
{
    if (argc < 5)
        return 64;
    const std::filesystem::path location = argv[2];
    const std::filesystem::path photo = argv[3];
    const std::filesystem::path movie = argv[4];
    int times = 1;
    int pauseAt = 0;
    bool armOpen = false;
    for (int i = 5; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--times") == 0)
            times = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--pause") == 0)
            pauseAt = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--arm-open") == 0)
            armOpen = std::atoi(argv[i + 1]) != 0;
    }

    auto ops = std::make_shared<jiyu::testing::SteppedFileOps>();
    ops->pauseAt = pauseAt;
    ops->onPause = [](int step, const std::string &name) {
        std::cout << "paused " << step << ' ' << name << std::endl;
        std::string line;
        std::getline(std::cin, line);
    };
    SqlitePhotoLibrary library(location, acceptAnyPair, ops);
    // Open (and recover) before counting, as the fault tests do, unless the
    // open itself is under test.
    ops->armed = armOpen;
    QString why;
    library.openAndListAssets(&why);
    if (!why.isEmpty()) {
        std::cout << "failed open: " << why.toStdString() << std::endl;
        return 1;
    }
    if (armOpen)
        std::cout << "open steps " << ops->steps() << std::endl;
    int failures = 0;
    for (int i = 0; i < times; ++i) {
        ops->armed = i == 0 && !armOpen;
        const int code = saveOnce(library, distinctPhoto(photo, i), movie);
        if (i == 0)
            std::cout << "steps " << ops->steps() << '\n';
        if (code == 0) {
            std::cout << "saved" << std::endl;
        } else {
            std::cout << "failed " << code << std::endl;
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

int where(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    if (std::strcmp(argv[2], "-") == 0)
        ::unsetenv("HOME");
    else
        ::setenv("HOME", QByteArray::fromHex(argv[2]).constData(), 1);
    std::cout << QByteArray::fromStdString(SqlitePhotoLibrary::defaultLocation().native()).toHex().constData()
              << std::endl;
    return 0;
}

int auth(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    if (argc > 3 && std::strcmp(argv[3], "--as-nobody") == 0) {
        const gid_t nogroup = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(65534) != 0) {
            std::perror("dropping to nobody");
            return 77;
        }
    }
    SqlitePhotoLibrary library{std::filesystem::path(argv[2])};
    std::cout << "access " << accessName(library) << std::endl;
    return 0;
}

int readOnly(int argc, char **argv)
{
    if (argc < 5)
        return 64;
    const std::filesystem::path mountPoint = argv[2];
    // Single-threaded still, as unsharing the mount namespace requires; the
    // mount vanishes with this process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("jiyu-readonly", mountPoint.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
        std::perror("read-only mount");
        return 77;
    }
    {
        SqlitePhotoLibrary missing(mountPoint / "Library", acceptAnyPair, testOps());
        std::cout << "missing " << accessName(missing) << std::endl;
    }
    SqlitePhotoLibrary existing(mountPoint, acceptAnyPair, testOps());
    std::cout << "existing " << accessName(existing) << std::endl;
    std::cout << "save " << saveOnce(existing, argv[3], argv[4]) << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    const std::string mode = argv[1];
    if (mode == "save")
        return save(argc, argv);
    if (mode == "where")
        return where(argc, argv);
    if (mode == "auth")
        return auth(argc, argv);
    if (mode == "readonly")
        return readOnly(argc, argv);
    return 64;
}
