// The photo library, part of its suite (librarytest.h has the shared steps).
// Saved is decided by the folder, on whatever disk the library lives and
// whatever the computer's bookkeeping holds: a move into assets/ that is
// refused, a disk without RENAME_NOREPLACE, names a disk refuses, a copied
// home shared by two computers, odd entries in the state folder, and a
// catalogue with any byte flipped. Every save here goes the app's way: a
// Live Photo verified by the full check, through LivePhotoLibrary.

#include "librarytest.h"
#include "support/livephotofixtures.h"

#include <cstring>

using namespace jiyu::librarytest;

namespace {

// The faults of the disks a library lives on, each switched on by a test,
// over the real calls.
class DiskDouble final : public jiyu::testing::TestFileOps {
public:
    // The errno with which the move into assets/ fails (0: it does not),
    // after movesAllowed moves that succeed.
    std::atomic<int> refuseMove{0};
    std::atomic<int> movesAllowed{0};
    // renameat2(RENAME_NOREPLACE) answers EINVAL, as on exfat-fuse, ntfs-3g
    // and sshfs: the fallback moves.
    std::atomic<bool> noReplaceUnsupported{false};
    // Something appearing at the move's target: before the library looks
    // (beforeLook) or between its look and the plain rename (beforePlain).
    std::function<void(int dirFd, const char *name)> beforeLook;
    std::function<void(int dirFd, const char *name)> beforePlain;
    // Creating a file whose name holds : ? " < > | * \ fails with EINVAL, as
    // on exFAT, NTFS and FAT.
    std::atomic<bool> refuseWindowsNames{false};
    // This computer's machine-id files; empty: the test's own.
    std::vector<Path> machineIds;

    int renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to) override
    {
        // Only a move between folders to a bare UUID is a move into assets/
        // (one back into staging/ goes to "<uuid>.<id>"; moving aside stays
        // in one folder).
        if (fromDirFd != toDirFd && std::strchr(to, '.') == nullptr) {
            if (beforeLook)
                beforeLook(toDirFd, to);
            if (const int error = refuseMove.load(); error != 0 && movesAllowed-- <= 0)
                return error;
        }
        if (noReplaceUnsupported)
            return EINVAL;
        return LibraryFileOps::renameNoReplace(fromDirFd, from, toDirFd, to);
    }
    int renamePlain(int fromDirFd, const char *from, int toDirFd, const char *to) override
    {
        ++plainRenames;
        if (fromDirFd != toDirFd && beforePlain)
            beforePlain(toDirFd, to);
        return LibraryFileOps::renamePlain(fromDirFd, from, toDirFd, to);
    }
    int createFile(int dirFd, const char *name, int *fd) override
    {
        if (refuseWindowsNames && std::strpbrk(name, ":?\"<>|*\\") != nullptr) {
            *fd = -1;
            return EINVAL;
        }
        return LibraryFileOps::createFile(dirFd, name, fd);
    }
    std::vector<Path> machineIdFiles() const override
    {
        return machineIds.empty() ? TestFileOps::machineIdFiles() : machineIds;
    }

    std::atomic<int> plainRenames{0};
};

// What the window sees of a save: access asked, then the verified Live
// Photo saved.
SaveResult saveAsApp(LivePhotoLibrary &library, const LivePhotoPtr &live)
{
    std::promise<PhotoAccess> access;
    library.requestAddAccess([&access](PhotoAccess granted) { access.set_value(granted); });
    if (const PhotoAccess granted = access.get_future().get(); granted != PhotoAccess::granted)
        return SaveResult::failed(QStringLiteral("access not granted: %1").arg(int(granted)));
    std::promise<SaveResult> saved;
    library.saveLivePhoto(live, [&saved](const SaveResult &result) { saved.set_value(result); });
    return saved.get_future().get();
}

#define JIYU_VERIFY_SAVE(result)                                                                                       \
    do {                                                                                                               \
        const SaveResult &result_ = (result);                                                                          \
        QVERIFY2(result_.outcome == SaveResult::Outcome::saved, qPrintable(result_.developerMessage));                 \
    } while (false)

std::vector<std::string> namesIn(const Path &folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below folder with its bytes' digest, links and odd entries by kind.
std::map<std::string, QByteArray> treeOf(const Path &folder)
{
    std::map<std::string, QByteArray> tree;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = std::filesystem::relative(entry.path(), folder).native();
        tree[relative] = entry.is_regular_file() ? sha256(readAll(entry.path())) : QByteArray("folder");
    }
    return tree;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestLibraryDisks final : public QObject, private LibraryFixture {
    Q_OBJECT

    int made_ = 0;

    // A pair written by the builders, checked in full by the real reader, as
    // the loader hands it to the window. stem names both files.
    LivePhotoPtr verifiedPair(const QString &stem = QStringLiteral("IMG_0001"))
    {
        const Path folder = sources_ / ("live-" + std::to_string(++made_));
        std::filesystem::create_directory(folder);
        const jiyu::testing::PairFiles files = jiyu::testing::writeLivePhotoPair(
            QFile::decodeName(folder.c_str()), stem, QStringLiteral("LIVE-%1-IDENTIFIER").arg(made_));
        if (files.photo.isEmpty())
            return nullptr;
        return readLivePhoto(toPath(files.photo), toPath(files.movie));
    }

    static std::unique_ptr<SqlitePhotoLibrary> open(const Path &location,
                                                    std::shared_ptr<LibraryFileOps> ops = testOps())
    {
        // No verifier: folders are taken in through the real check too.
        return std::make_unique<SqlitePhotoLibrary>(location, nullptr, std::move(ops));
    }

    // Opened again as the app's next start would, with the catalogue's
    // UUIDs, which must be the folders in assets/.
    static void verifyCatalogueIsTheFolders(const Path &location, std::size_t expected)
    {
        QString error;
        const std::vector<std::string> listed = open(location)->openAndListAssets(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(listed, namesIn(location / "assets"));
        QCOMPARE(listed.size(), expected);
    }

private Q_SLOTS:
    void initTestCase() { setUpFixture(); }
    void cleanupTestCase() { tearDownFixture(); }

    // The move into assets/ is the commit point: refused (an immutable
    // assets/, a full directory, an I/O error), the save has failed, and
    // nothing of it is left that a later change would publish.
    void testRefusedMoveFailsAndLeavesNothing_data()
    {
        QTest::addColumn<int>("refusal");
        QTest::addColumn<bool>("fallback");
        QTest::newRow("EPERM: assets/ immutable") << EPERM << false;
        QTest::newRow("ENOSPC: its directory full") << ENOSPC << false;
        QTest::newRow("EIO") << EIO << false;
        QTest::newRow("EPERM, on a disk without RENAME_NOREPLACE") << EPERM << true;
        QTest::newRow("chattr +i on assets/") << 0 << false;
    }

    void testRefusedMoveFailsAndLeavesNothing()
    {
        QFETCH(int, refusal);
        QFETCH(bool, fallback);
        const Path location = freshLibrary();
        auto ops = std::make_shared<DiskDouble>();
        ops->noReplaceUnsupported = fallback;
        auto library = open(location, ops);
        JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        const std::map<std::string, QByteArray> before = publishedFiles(location);

        struct Immutable {
            Path folder;
            ~Immutable()
            {
                if (!folder.empty())
                    run(QStringLiteral("chattr"), {QStringLiteral("-i"), QFile::decodeName(folder.c_str())});
            }
        } immutable;
        if (refusal == 0) {
            if (::geteuid() != 0
                || !run(QStringLiteral("chattr"),
                        {QStringLiteral("+i"), QFile::decodeName((location / "assets").c_str())}))
                QSKIP("chattr +i is not to be had here (needs root and a file system with attributes, e.g. ext4)");
            immutable.folder = location / "assets";
        }
        ops->refuseMove = refusal;
        const LivePhotoPtr refused = verifiedPair();
        const SaveResult failed = saveAsApp(*library, refused);
        QVERIFY(failed.outcome == SaveResult::Outcome::failed);
        QVERIFY(failed.storedPhoto.empty());
        QVERIFY2(namesIn(location / "staging").empty(), "a refused save left its copies in staging/");
        QCOMPARE(publishedFiles(location), before);

        // Lifted: the next save, and the next start, publish nothing of it.
        if (refusal == 0)
            QVERIFY(run(QStringLiteral("chattr"),
                        {QStringLiteral("-i"), QFile::decodeName((location / "assets").c_str())}));
        immutable.folder.clear();
        ops->refuseMove = 0;
        JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        library.reset();
        verifyCatalogueIsTheFolders(location, 2);
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        QVERIFY(!check.contentIdentifiers.contains(refused->contentIdentifier));
    }

    // Two saves submitted back to back, the second's move refused: the
    // second leaves nothing behind, and the first stays saved.
    void testRefusedMoveLeavesTheSaveBeforeIt()
    {
        const Path location = freshLibrary();
        auto ops = std::make_shared<DiskDouble>();
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        ops->refuseMove = ENOSPC;
        ops->movesAllowed = 1;
        auto first = std::make_shared<Completion>();
        auto second = std::make_shared<Completion>();
        library.saveLivePhoto(verifyPair(nextPair()), first->handler());
        library.saveLivePhoto(verifyPair(nextPair()), second->handler());
        QVERIFY(first->wait() && second->wait());
        JIYU_VERIFY_SAVED(first);
        QVERIFY(!second->success);
        QCOMPARE(second->errorCode(), ENOSPC);
        QCOMPARE(namesIn(location / "assets").size(), std::size_t(1));
        QVERIFY(namesIn(location / "staging").empty());
        ops->refuseMove = 0;
        JIYU_VERIFY_SAVED(perform(library, nextPair()));
        JIYU_VERIFY_LIBRARY(location, 2);
    }

    // Without a machine-id the computer's id is one kept in the state folder,
    // which a copied home carries to another computer: nothing staged under
    // it is removed, and saving works.
    void testWithoutMachineIdNothingStagedIsRemoved()
    {
        auto ops = std::make_shared<DiskDouble>();
        ops->machineIds = {toPath(temp_.path()) / "no-such-machine-id"};
        const ComputerIdentity identity = computerIdentity(*ops);
        QVERIFY(!identity.provable);
        QCOMPARE(computerIdentity(*ops).id, identity.id); // kept
        QCOMPARE(readAll(stateFolder() / "computer-id").trimmed().toStdString(), identity.id);
        const Path location = freshLibrary();
        {
            auto library = open(location, ops);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        const std::string leftover = "0badc0de-0000-4000-8000-00000000b0b0." + identity.id;
        std::filesystem::create_directory(location / "staging" / leftover);
        QVERIFY(writeFile(location / "staging" / leftover / "IMG_0001.jpg", photoBytes_));
        {
            auto library = open(location, ops);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        QCOMPARE(readAll(location / "staging" / leftover / "IMG_0001.jpg"), photoBytes_);
        verifyCatalogueIsTheFolders(location, 2);
    }

    // Without RENAME_NOREPLACE the move is a look and a plain rename: it
    // still never replaces or merges into what is at the asset's name, and
    // what it moved is checked to be the save's own folder.
    void testMoveWithoutNoReplaceNeverReplacesOrMerges_data()
    {
        QTest::addColumn<QString>("appears");
        QTest::addColumn<bool>("beforeTheLook");
        QTest::addColumn<bool>("saved");
        QTest::newRow("nothing at the name") << QString() << true << true;
        QTest::newRow("an empty folder at the name") << QStringLiteral("empty") << true << false;
        QTest::newRow("a folder with a file at the name") << QStringLiteral("full") << true << false;
        QTest::newRow("a file at the name") << QStringLiteral("file") << true << false;
        QTest::newRow("a folder with a file, after the look") << QStringLiteral("full") << false << false;
    }

    void testMoveWithoutNoReplaceNeverReplacesOrMerges()
    {
        QFETCH(QString, appears);
        QFETCH(bool, beforeTheLook);
        QFETCH(bool, saved);
        const Path location = freshLibrary();
        auto ops = std::make_shared<DiskDouble>();
        ops->noReplaceUnsupported = true;
        auto library = open(location, ops);
        std::string target;
        auto plant = [&](int dirFd, const char *name) {
            target = name;
            if (appears == QLatin1String("file")) {
                const int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                QCOMPARE(::write(fd, "theirs", 6), ssize_t(6));
                ::close(fd);
                return;
            }
            QCOMPARE(::mkdirat(dirFd, name, 0700), 0);
            if (appears == QLatin1String("full"))
                QVERIFY(writeFile(location / "assets" / name / "IMG_0001.jpg", "theirs"));
        };
        if (!appears.isEmpty())
            (beforeTheLook ? ops->beforeLook : ops->beforePlain) = plant;

        const SaveResult result = saveAsApp(*library, verifiedPair());
        ops->beforeLook = nullptr;
        ops->beforePlain = nullptr;
        QCOMPARE(result.outcome == SaveResult::Outcome::saved, saved);
        QVERIFY2(namesIn(location / "staging").empty(), "copies left in staging/");
        if (saved) {
            QVERIFY(ops->plainRenames > 0);
            QVERIFY(std::filesystem::exists(result.storedPhoto));
            verifyCatalogueIsTheFolders(location, 1);
            JIYU_VERIFY_LIBRARY(location, 1);
            return;
        }
        // What was there is exactly as it was, and not taken in.
        const Path there = location / "assets" / target;
        if (appears == QLatin1String("file"))
            QCOMPARE(readAll(there), QByteArray("theirs"));
        else if (appears == QLatin1String("empty"))
            QVERIFY(std::filesystem::is_directory(there) && std::filesystem::is_empty(there));
        else
            QCOMPARE(namesIn(there), std::vector<std::string>{"IMG_0001.jpg"});
        std::error_code ec;
        std::filesystem::remove_all(there, ec);
        JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        library.reset();
        verifyCatalogueIsTheFolders(location, 1);
    }

    // A name the disk refuses is stored under its disk-safe form (only
    // then); the manifest and the catalogue keep the original byte for byte,
    // and a rebuild takes the folder in.
    void testRefusedNameIsStoredUnderADiskSafeName_data()
    {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("storedStem");
        QTest::newRow("colon and question mark") << QStringLiteral("IMG:0001?") << QStringLiteral("IMG：0001？");
        QTest::newRow("every refused character")
            << QStringLiteral("a\"b<c>d|e*f\\g") << QStringLiteral("a＂b＜c＞d｜e＊f＼g");
        QTest::newRow("a name the disk takes") << QStringLiteral("IMG_0001 (1)") << QStringLiteral("IMG_0001 (1)");
    }

    void testRefusedNameIsStoredUnderADiskSafeName()
    {
        QFETCH(QString, stem);
        QFETCH(QString, storedStem);
        auto ops = std::make_shared<DiskDouble>();
        ops->refuseWindowsNames = true;
        checkRefusedName(freshLibrary(), ops, stem, storedStem);
    }

    // The same on a real exFAT through exfat-fuse, which answers ENOENT for
    // such a name and has no RENAME_NOREPLACE.
    void testRefusedNameOnExfatFuse()
    {
        if (::geteuid() != 0)
            QSKIP("mounting an exFAT image needs root");
        for (const char *tool : {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/dev/fuse"}) {
            if (::access(tool, F_OK) != 0)
                QSKIP(qPrintable(
                    QStringLiteral("%1 is missing (exfatprogs, exfat-fuse, FUSE)").arg(QLatin1String(tool))));
        }
        const Path image = toPath(temp_.path()) / "exfat.img";
        const Path mount = toPath(temp_.path()) / "exfat";
        std::filesystem::create_directory(mount);
        {
            QFile file(QFile::decodeName(image.c_str()));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 << 20));
        }
        QVERIFY(run(QStringLiteral("/usr/sbin/mkfs.exfat"), {QFile::decodeName(image.c_str())}));
        // exfat-fuse mounts block devices only: the image on a loop device.
        QProcess losetup;
        losetup.start(QStringLiteral("losetup"),
                      {QStringLiteral("-f"), QStringLiteral("--show"), QFile::decodeName(image.c_str())});
        if (!losetup.waitForFinished(60000) || losetup.exitCode() != 0)
            QSKIP("no loop device to be had here");
        const QString device = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
        struct Detach {
            QString device;
            ~Detach() { run(QStringLiteral("losetup"), {QStringLiteral("-d"), device}); }
        } detach{device};
        if (!run(QStringLiteral("/usr/sbin/mount.exfat-fuse"), {device, QFile::decodeName(mount.c_str())}))
            QSKIP("exfat-fuse cannot mount here (no FUSE in this container?)");
        struct Unmount {
            Path at;
            ~Unmount() { run(QStringLiteral("umount"), {QFile::decodeName(at.c_str())}); }
        } unmount{mount};
        checkRefusedName(mount / "library", testOps(), QStringLiteral("IMG:0001?"), QStringLiteral("IMG：0001？"));
        // And a name exFAT takes stays exactly as it is, moved into assets/.
        auto library = open(mount / "library");
        JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair(QStringLiteral("IMG_0002"))));
        library.reset();
        QVERIFY(namesIn(mount / "library" / "staging").empty());
        verifyCatalogueIsTheFolders(mount / "library", 2);
        JIYU_VERIFY_LIBRARY(mount / "library", 2);
    }

    // Two computers with one copied home (the same state folder, the same
    // old machine-id file in it) and one library: what the other computer is
    // staging, and an earlier version's bare-UUID folder a sync tool is still
    // writing, stay exactly as they are; this computer's own leftover goes,
    // and an earlier version's whole staged folder (reported saved, never
    // moved) is published.
    void testCopiedHomeLeavesTheOtherComputersStagingAlone()
    {
        const Path location = freshLibrary();
        const Path machineA = toPath(temp_.path()) / "machine-id-a";
        const Path machineB = toPath(temp_.path()) / "machine-id-b";
        QVERIFY(writeFile(machineA, "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a\n"));
        QVERIFY(writeFile(machineB, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b\n"));
        auto opsA = std::make_shared<DiskDouble>();
        auto opsB = std::make_shared<DiskDouble>();
        opsA->machineIds = {machineA};
        opsB->machineIds = {machineB};
        const ComputerIdentity a = computerIdentity(*opsA);
        const ComputerIdentity b = computerIdentity(*opsB);
        QVERIFY(a.provable && b.provable && a.id != b.id);
        QVERIFY(a.id != "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a"); // never the raw id

        // What an earlier version named both computers by, in the copied home.
        const std::string earlier = "e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0";
        const Path state = stateFolder();
        std::filesystem::create_directories(state);
        QVERIFY(writeFile(state / "machine-id", QByteArray::fromStdString(earlier) + '\n'));

        // Whole asset folders to stage from: saved into a library of their own.
        const Path donor = freshLibrary();
        {
            auto library = open(donor);
            for (int i = 0; i < 5; ++i)
                JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        std::vector<Path> whole;
        for (const auto &entry : std::filesystem::directory_iterator(donor / "assets"))
            whole.push_back(entry.path());
        QCOMPARE(whole.size(), std::size_t(5));
        {
            auto library = open(location, opsA);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        const Path staging = location / "staging";
        auto stage = [&](const Path &from, const std::string &suffix) {
            const std::string name = from.filename().native() + suffix;
            std::filesystem::copy(from, staging / name, std::filesystem::copy_options::recursive);
            return name;
        };
        // B's save, half arrived: its movie still coming through the sync tool.
        const std::string bHalf = stage(whole[0], '.' + b.id);
        const Path bHalfPath = staging / bHalf;
        for (const auto &file : std::filesystem::directory_iterator(bHalfPath)) {
            if (file.path().extension() == ".mov") {
                QVERIFY(writeFile(bHalfPath / (".syncthing." + file.path().filename().native() + ".tmp"), "part"));
                std::filesystem::remove(file.path());
            }
        }
        // B's whole staged folder: B's to move, not A's.
        const std::string bWhole = stage(whole[1], '.' + b.id);
        // An earlier version's bare-UUID folder with a sync tool's temp file.
        const std::string bare = stage(whole[2], "");
        QVERIFY(writeFile(staging / bare / ".syncthing.IMG_0001.mov.tmp", "part"));
        // An earlier version's half folder under the shared old id.
        const std::string earlierHalf = stage(whole[3], '.' + earlier);
        for (const auto &file : std::filesystem::directory_iterator(staging / earlierHalf)) {
            if (file.path().extension() == ".mov")
                std::filesystem::remove(file.path());
        }
        // An earlier version's whole folder under the old id: a save it reported.
        const std::string earlierWhole = stage(whole[4], '.' + earlier);
        // A's own leftover, from a save cut short before its move.
        const std::string ownLeftover = stage(whole[4], ".x");
        std::filesystem::rename(staging / ownLeftover, staging / ("0badc0de-0000-4000-8000-00000000a11a." + a.id));

        const std::vector<std::string> untouched{bHalf, bWhole, bare, earlierHalf};
        std::map<std::string, std::map<std::string, QByteArray>> trees;
        for (const std::string &name : untouched)
            trees[name] = treeOf(staging / name);

        {
            auto library = open(location, opsA);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        for (const std::string &name : untouched)
            QVERIFY2(treeOf(staging / name) == trees[name], name.c_str());
        std::vector<std::string> left = untouched;
        std::sort(left.begin(), left.end());
        QCOMPARE(namesIn(staging), left);
        // 2 saves of A's and the earlier version's whole folder.
        QVERIFY(std::filesystem::exists(location / "assets" / whole[4].filename()));
        verifyCatalogueIsTheFolders(location, 3);
        const LibraryCheck check = inspect(location, nullptr, {untouched.begin(), untouched.end()});
        JIYU_VERIFY_INTACT(check);

        // B, opening the same library with the same home, finds A's saves and
        // leaves the bare and the earlier-id half folders alone too.
        {
            auto library = open(location, opsB);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        QVERIFY(treeOf(staging / bare) == trees[bare]);
        QVERIFY(treeOf(staging / earlierHalf) == trees[earlierHalf]);
        QVERIFY(treeOf(staging / bHalf) == trees[bHalf]);
        std::filesystem::remove(state / "machine-id");
    }

    // What an earlier version left on a disk without RENAME_NOREPLACE: a save
    // reported saved, its row committed, its folder still in staging/ under
    // the id the version kept in the state folder. The next open publishes
    // it, and the row it has already is kept (no rebuild for it).
    void testEarlierVersionsUnmovedSaveIsPublished()
    {
        const Path location = freshLibrary();
        {
            auto library = open(location);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        const std::string earlier = "e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1";
        QVERIFY(writeFile(stateFolder() / "machine-id", QByteArray::fromStdString(earlier) + '\n'));
        const std::string uuid = namesIn(location / "assets").front();
        const std::map<std::string, QByteArray> files = treeOf(location / "assets" / uuid);
        std::filesystem::rename(location / "assets" / uuid, location / "staging" / (uuid + '.' + earlier));

        {
            auto library = open(location);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        std::filesystem::remove(stateFolder() / "machine-id");
        QVERIFY(namesIn(location / "staging").empty());
        QVERIFY(treeOf(location / "assets" / uuid) == files);
        QVERIFY(damagedCatalogues(location).empty());
        verifyCatalogueIsTheFolders(location, 2);
        JIYU_VERIFY_LIBRARY(location, 2);
    }

    // Anything at any name of this computer's state folder, where a folder
    // or a file of its own belongs, is moved aside and made again: access is
    // granted and saving goes on.
    void testOddEntriesInTheStateFolderHeal_data()
    {
        QTest::addColumn<QString>("at");
        QTest::addColumn<QString>("kind");
        const struct {
            const char *at;
            std::vector<const char *> kinds;
        } names[] = {
            {"jiyu", {"file", "symlink", "fifo"}},
            {"jiyu/libraries", {"file", "symlink"}},
            {"jiyu/libraries/<key>", {"file", "fifo"}},
            {"jiyu/libraries/<key>/library", {"folder", "symlink", "fifo"}},
            {"jiyu/libraries/<key>/catalogue.sqlite", {"folder", "symlink", "fifo"}},
            {"jiyu/libraries/<key>/catalogue.sqlite-journal", {"folder", "fifo"}},
            {"jiyu/libraries/<key>/catalogue.sqlite-wal", {"folder", "fifo"}},
            {"jiyu/machine-id", {"folder", "fifo"}},
        };
        for (const auto &name : names) {
            for (const char *kind : name.kinds)
                QTest::addRow("%s at %s", kind, name.at) << QString::fromLatin1(name.at) << QString::fromLatin1(kind);
        }
    }

    void testOddEntriesInTheStateFolderHeal()
    {
        QFETCH(QString, at);
        QFETCH(QString, kind);
        const Path location = freshLibrary();
        {
            auto library = open(location);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        const Path bookkeeping = SqlitePhotoLibrary::bookkeepingFolder(location);
        const std::string key = bookkeeping.filename().native();
        std::string relative = at.toStdString();
        relative.replace(relative.find("jiyu"), 4, stateFolder().filename().native());
        if (const auto k = relative.find("<key>"); k != std::string::npos)
            relative.replace(k, 5, key);
        const Path target = stateFolder().parent_path() / relative;
        // What was there goes elsewhere (it is not needed: the folders are
        // the truth), and the odd entry takes its place.
        const Path elsewhere = toPath(temp_.path()) / ("elsewhere-" + std::to_string(libraries_));
        std::filesystem::create_directories(elsewhere);
        if (std::filesystem::exists(std::filesystem::symlink_status(target)))
            std::filesystem::rename(target, elsewhere / "was");
        QVERIFY(plantOddEntry(target, kind, elsewhere));

        {
            auto library = open(location);
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
            JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        verifyCatalogueIsTheFolders(location, 3);
        JIYU_VERIFY_LIBRARY(location, 3);
        // Kept aside, as it was, under a name that says so.
        bool keptAside = false;
        for (const auto &entry : std::filesystem::directory_iterator(target.parent_path())) {
            const std::string name = entry.path().filename().native();
            const bool aside = name.rfind(target.filename().native() + ".moved-aside-", 0) == 0
                || name.rfind("catalogue.damaged-", 0) == 0;
            keptAside = keptAside || aside;
        }
        if (at != QLatin1String("jiyu/machine-id"))
            QVERIFY(keptAside);
    }

    // One byte flipped anywhere in the catalogue (every 61st offset, and
    // every byte of its 100-byte header), one save after each: every save
    // succeeds, and the catalogue lists exactly the folders in assets/.
    void testAnyFlippedCatalogueByteCostsNoSave()
    {
        const Path location = freshLibrary();
        {
            auto library = open(location);
            for (int i = 0; i < 3; ++i)
                JIYU_VERIFY_SAVE(saveAsApp(*library, verifiedPair()));
        }
        const Path catalogue = catalogueOf(location);
        const QByteArray pristine = readAll(catalogue);
        QVERIFY(pristine.size() >= 4 * 4096);
        const std::vector<std::string> base = namesIn(location / "assets");
        const Path bookkeeping = catalogue.parent_path();

        std::vector<qsizetype> offsets;
        for (qsizetype offset = 0; offset < 100; ++offset)
            offsets.push_back(offset);
        for (qsizetype offset = 100; offset < pristine.size(); offset += 61)
            offsets.push_back(offset);
        offsets.push_back(pristine.size() - 1);
        auto library = open(location);
        for (const qsizetype offset : offsets) {
            QByteArray flipped = pristine;
            flipped[offset] = char(flipped[offset] ^ 0xff);
            // The library as it was, the one byte apart.
            for (const std::string &name : namesIn(location / "assets")) {
                if (!std::binary_search(base.begin(), base.end(), name))
                    std::filesystem::remove_all(location / "assets" / name);
            }
            for (const std::string &name : namesIn(bookkeeping)) {
                if (name.rfind("catalogue.", 0) == 0)
                    std::filesystem::remove(bookkeeping / name);
            }
            QVERIFY(writeFile(catalogue, flipped));

            const SaveResult result = saveAsApp(*library, verifiedPair());
            QVERIFY2(result.outcome == SaveResult::Outcome::saved,
                     qPrintable(QStringLiteral("byte %1: %2").arg(offset).arg(result.developerMessage)));
            QString error;
            const std::vector<std::string> listed = library->openAndListAssets(&error);
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("byte %1: %2").arg(offset).arg(error)));
            QVERIFY2(listed == namesIn(location / "assets") && listed.size() == base.size() + 1,
                     qPrintable(QStringLiteral("byte %1: %2 listed").arg(offset).arg(listed.size())));
        }
    }

private:
    void checkRefusedName(const Path &location, std::shared_ptr<LibraryFileOps> ops, const QString &stem,
                          const QString &storedStem)
    {
        auto library = open(location, ops);
        const LivePhotoPtr live = verifiedPair(stem);
        QVERIFY(live);
        const SaveResult result = saveAsApp(*library, live);
        JIYU_VERIFY_SAVE(result);
        library.reset();
        const std::string original = QFile::encodeName(stem + QStringLiteral(".jpg")).toStdString();
        const std::string stored = QFile::encodeName(storedStem + QStringLiteral(".jpg")).toStdString();
        QCOMPARE(result.storedPhoto.filename().native(), stored);
        QVERIFY(std::filesystem::is_regular_file(result.storedPhoto));
        const Path folder = result.storedPhoto.parent_path();
        const std::optional<AssetManifest> manifest = AssetManifest::parse(readAll(folder / AssetManifest::fileName));
        QVERIFY(manifest);
        const StagedResource &photo = manifest->asset.resources.front().type == AssetResourceType::photo
            ? manifest->asset.resources.front()
            : manifest->asset.resources.back();
        QCOMPARE(photo.storedName, stored);
        QCOMPARE(photo.original(), original);
        // The catalogue keeps the original, byte for byte, then after a
        // rebuild from the folder too.
        for (int pass = 0; pass < 2; ++pass) {
            JIYU_VERIFY_LIBRARY(location, 1);
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            sqlite3_stmt *statement = nullptr;
            sqlite3_prepare_v2(db, "SELECT original_filename, stored_path FROM resource WHERE type = 1", -1, &statement,
                               nullptr);
            QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
            const std::string name(static_cast<const char *>(sqlite3_column_blob(statement, 0)),
                                   std::size_t(sqlite3_column_bytes(statement, 0)));
            const std::string path(static_cast<const char *>(sqlite3_column_blob(statement, 1)),
                                   std::size_t(sqlite3_column_bytes(statement, 1)));
            sqlite3_finalize(statement);
            sqlite3_close(db);
            QCOMPARE(name, original);
            QCOMPARE(path, "assets/" + folder.filename().native() + '/' + stored);
            std::filesystem::remove(catalogueOf(location));
            verifyCatalogueIsTheFolders(location, 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestLibraryDisks)
#include "tst_photolibrary_disks.moc"
