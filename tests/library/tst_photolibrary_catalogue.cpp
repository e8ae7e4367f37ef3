// The photo library, part of its suite (librarytest.h has the shared steps).
// The catalogue: whatever sits at its names, a library from earlier
// versions, and what a rebuild or an adoption takes in from the folders.

#include "librarytest.h"

using namespace jiyu::librarytest;

class TestLibraryCatalogue final : public QObject, private LibraryFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setUpFixture(); }
    void cleanupTestCase() { tearDownFixture(); }

    // Whatever sits at one of the catalogue's names, the save neither hangs
    // nor stays disabled: the thing is moved aside, the catalogue is built
    // again from the folders, and the save goes on.
    void testNothingAtCatalogueNamesBlocks_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("kind");
        for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
            for (const char *kind : {"fifo", "folder", "symlink"})
                QTest::addRow("%s at catalogue.sqlite%s", kind, suffix)
                    << QString::fromLatin1(suffix) << QString::fromLatin1(kind);
        }
    }

    void testNothingAtCatalogueNamesBlocks()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, kind);
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, nextPair())->success);
        const std::map<std::string, QByteArray> published = publishedFiles(location);
        const Path target = Path(catalogueOf(location).native() + suffix.toStdString());
        if (suffix.isEmpty())
            std::filesystem::rename(target, location.parent_path() / (location.filename().native() + "-old-catalogue"));
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(target.c_str(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QVERIFY(std::filesystem::create_directory(target));
        else
            std::filesystem::create_symlink(location.parent_path() / (location.filename().native() + "-old-catalogue"),
                                            target);

        JIYU_VERIFY_SAVED(saveInto(location, nextPair()));
        QVERIFY(reopen(location));
        JIYU_VERIFY_NOTHING_LOST(location, published);
        JIYU_VERIFY_LIBRARY(location, 2);
        // Kept aside, not removed; nothing but a catalogue is left at the name.
        const std::string wanted = ".sqlite" + suffix.toStdString();
        const auto type = kind == QLatin1String("fifo") ? std::filesystem::file_type::fifo
            : kind == QLatin1String("folder")           ? std::filesystem::file_type::directory
                                                        : std::filesystem::file_type::symlink;
        bool keptAside = false;
        for (const auto &entry : std::filesystem::directory_iterator(SqlitePhotoLibrary::bookkeepingFolder(location))) {
            const std::string name = entry.path().filename().native();
            if (name.rfind("catalogue.damaged-", 0) == 0 && name.size() > wanted.size()
                && name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0)
                keptAside = keptAside || std::filesystem::symlink_status(entry.path()).type() == type;
        }
        QVERIFY(keptAside);
        const auto now = std::filesystem::symlink_status(target).type();
        QVERIFY(now == std::filesystem::file_type::not_found || now == std::filesystem::file_type::regular);
    }

    // A FIFO that appears at the journal's name after the names were looked
    // at, right before a change's transaction: SQLite's own open of it must
    // neither block nor read it.
    void testFifoAppearingAtJournalDoesNotBlock()
    {
        const Path location = freshLibrary();
        auto ops = std::make_shared<SteeredOps>();
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        QVERIFY(perform(library, nextPair())->success);
        const Path journal = catalogueOf(location).native() + "-journal";
        ops->beforeBegin = [journal] { ::mkfifo(journal.c_str(), 0600); };
        const auto raced = perform(library, nextPair());
        // The next change finds it and heals.
        const auto next = perform(library, nextPair());
        JIYU_VERIFY_SAVED(next);
        struct stat info {};
        QVERIFY(::lstat(journal.c_str(), &info) != 0);
        QVERIFY(reopen(location));
        JIYU_VERIFY_LIBRARY(location, raced->success ? 3 : 2);
    }

    // The catalogue deleted while the library is in use: the save that finds
    // it gone, or loses it half-way, builds it again and goes on.
    void testCatalogueDeletedUnderSavesRebuilds_data()
    {
        QTest::addColumn<bool>("duringSave");
        QTest::newRow("between two saves") << false;
        QTest::newRow("inside a save, before its transaction") << true;
    }

    void testCatalogueDeletedUnderSavesRebuilds()
    {
        QFETCH(bool, duringSave);
        const Path location = freshLibrary();
        auto ops = std::make_shared<SteeredOps>();
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        QVERIFY(perform(library, nextPair())->success);
        const Path catalogue = catalogueOf(location);
        if (duringSave)
            ops->beforeBegin = [catalogue] { std::filesystem::remove(catalogue); };
        else
            QVERIFY(std::filesystem::remove(catalogue));
        const auto done = perform(library, nextPair());
        JIYU_VERIFY_SAVED(done);
        QVERIFY(perform(library, nextPair())->success);
        QVERIFY(reopen(location));
        JIYU_VERIFY_LIBRARY(location, 3);
    }

    // A library written by earlier versions: its catalogue, state stamp and
    // lock file sit in the library folder, its asset folders may predate
    // manifests, and a staged folder (a bare UUID) that is not whole may be
    // left (another computer may still be writing it). This computer builds
    // its own catalogue from the asset folders once; the old files, and the
    // staged folder, are left exactly as they were.
    void testLibraryFromEarlierVersionsKeepsWorking_data()
    {
        QTest::addColumn<bool>("manifests");
        QTest::newRow("asset folders with manifests") << true;
        QTest::newRow("asset folders from before manifests") << false;
    }

    void testLibraryFromEarlierVersionsKeepsWorking()
    {
        QFETCH(bool, manifests);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            QVERIFY(perform(library, nextPair())->success);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path bookkeeping = SqlitePhotoLibrary::bookkeepingFolder(location);
        std::filesystem::rename(bookkeeping / "catalogue.sqlite", location / "catalogue.sqlite");
        std::filesystem::remove_all(bookkeeping);
        QVERIFY(writeFile(location / "library.state", "jiyu-library-state 1\n"));
        QVERIFY(writeFile(location / "library.lock", QByteArray()));
        if (!manifests) {
            for (const auto &folder : std::filesystem::directory_iterator(location / "assets"))
                QVERIFY(std::filesystem::remove(folder.path() / AssetManifest::fileName));
        }
        const Path leftover = location / "staging" / "0badc0de-0000-4000-8000-0000000057a9";
        std::filesystem::create_directory(leftover);
        QVERIFY(writeFile(leftover / "IMG_0001.JPG", photoBytes_));
        std::map<std::string, QByteArray> old;
        for (const char *name : {"catalogue.sqlite", "library.state", "library.lock"})
            old[name] = readAll(location / name);
        const std::map<std::string, QByteArray> published = publishedFiles(location);

        JIYU_VERIFY_SAVED(saveInto(location, nextPair()));
        QVERIFY(reopen(location));
        JIYU_VERIFY_NOTHING_LOST(location, published);
        const LibraryCheck check = inspect(location, nullptr, {leftover.filename().native()});
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 3);
        QVERIFY(readAll(leftover / "IMG_0001.JPG") == photoBytes_);
        for (const auto &[name, bytes] : old)
            QVERIFY2(readAll(location / name) == bytes, name.c_str());
        QVERIFY(damagedCatalogues(location).empty());
    }

    // One rule for both: a folder that matches its manifest is taken as it
    // is; any other must pass the full Live Photo check, with the real
    // reader, or it stays where it is and out of the catalogue.
    void testBrokenFolderIsNotTakenIn_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("no manifest, rebuild") << QStringLiteral("none") << true;
        QTest::newRow("no manifest, adoption") << QStringLiteral("none") << false;
        QTest::newRow("manifest of the whole photo, rebuild") << QStringLiteral("stale") << true;
        QTest::newRow("manifest of the whole photo, adoption") << QStringLiteral("stale") << false;
    }

    void testBrokenFolderIsNotTakenIn()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, rebuild);
        const QString dir =
            QFile::decodeName(toPath(temp_.path()).c_str()) + QStringLiteral("/broken-%1").arg(++libraries_);
        QVERIFY(QDir().mkpath(dir));
        const jiyu::testing::PairFiles pair = jiyu::testing::writeLivePhotoPair(
            dir, QStringLiteral("IMG_0009"), QStringLiteral("6B1D2C3E-0F4A-4B5C-8D9E-A0B1C2D3E4F5"));
        QVERIFY(!pair.photo.isEmpty());
        const Path photo = jiyu::testing::fsPath(pair.photo);
        const Path movie = jiyu::testing::fsPath(pair.movie);
        QVERIFY(readLivePhoto(photo, movie));
        const Path location = toPath(dir) / "library";
        QVERIFY(saveInto(location, pairOf(photo, movie), PairCheck::real)->success);
        const Path good = *std::filesystem::directory_iterator(location / "assets");
        const std::string brokenUuid = "0badc0de-0000-4000-8000-00000000cafe";
        const Path broken = location / "assets" / brokenUuid;
        std::filesystem::create_directory(broken);
        // Cut inside the image data: the markers, the EXIF and the maker
        // note with its identifier are all still there.
        QByteArray jpeg = readAll(photo);
        const qsizetype scan = jpeg.indexOf(QByteArray("\xff\xda", 2));
        QVERIFY(scan > 0);
        jpeg.truncate(scan + (jpeg.size() - scan) / 2);
        QVERIFY(writeFile(broken / photo.filename(), jpeg));
        std::filesystem::copy_file(movie, broken / movie.filename());
        if (manifest == QLatin1String("stale")) {
            QByteArray text = readAll(good / AssetManifest::fileName);
            text.replace(QByteArray::fromStdString(good.filename().native()), QByteArray::fromStdString(brokenUuid));
            QVERIFY(writeFile(broken / AssetManifest::fileName, text));
        }
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        QVERIFY(saveInto(location, pairOf(photo, movie), PairCheck::real)->success);
        // The good asset, and the pair saved again beside it.
        const LibraryCheck check = inspect(location, nullptr, {brokenUuid});
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 2);
        QVERIFY(readAll(broken / photo.filename()) == jpeg);
    }

    // A file that has other names outside the library would leave the asset
    // changeable from there: it is taken in as a copy of its own.
    void testHardLinkedFileIsCopiedIn_data()
    {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("adoption") << false;
        QTest::newRow("rebuild") << true;
    }

    void testHardLinkedFileIsCopiedIn()
    {
        QFETCH(bool, rebuild);
        const Path other = freshLibrary();
        QVERIFY(saveInto(other, nextPair())->success);
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        const Path from = *std::filesystem::directory_iterator(other / "assets");
        const Path into = location / "assets" / from.filename();
        std::filesystem::create_directory(into);
        for (const auto &file : std::filesystem::directory_iterator(from))
            std::filesystem::create_hard_link(file.path(), into / file.path().filename());
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        QVERIFY(reopen(location));
        JIYU_VERIFY_LIBRARY(location, 1);
        for (const char *name : {"IMG_0001.JPG", "IMG_0001.MOV"}) {
            struct stat mine {};
            struct stat theirs {};
            QCOMPARE(::lstat((into / name).c_str(), &mine), 0);
            QCOMPARE(::lstat((from / name).c_str(), &theirs), 0);
            QVERIFY(mine.st_ino != theirs.st_ino);
            QCOMPARE(mine.st_nlink, nlink_t(1));
            // Its own copy keeps the file's time, as a save keeps a source's.
            QCOMPARE(mine.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
            QCOMPARE(mine.st_mtim.tv_nsec, theirs.st_mtim.tv_nsec);
        }
        // A write to the other library's file leaves this one as it was.
        QVERIFY(writeFile(from / "IMG_0001.MOV", "changed"));
        QVERIFY(readAll(into / "IMG_0001.MOV") == movieBytes_);
    }

    // A file above what a save would take is not read at all: no rebuild or
    // adoption spends minutes hashing a sparse giant.
    void testOverCapFileIsSkipped_data()
    {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("adoption") << false;
        QTest::newRow("rebuild") << true;
    }

    void testOverCapFileIsSkipped()
    {
        QFETCH(bool, rebuild);
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, nextPair())->success);
        const std::string giantUuid = "0badc0de-0000-4000-8000-0000000019a7";
        const Path giant = location / "assets" / giantUuid;
        std::filesystem::create_directory(giant);
        QVERIFY(writeFile(giant / "IMG_0002.JPG", photoBytes_));
        QVERIFY(writeFile(giant / "IMG_0002.MOV", {}));
        QCOMPARE(::truncate((giant / "IMG_0002.MOV").c_str(), off_t(LibraryFolder::maxResourceBytes) + 1), 0);
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location, nullptr, {giantUuid});
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 1);
        QCOMPARE(std::filesystem::file_size(giant / "IMG_0002.MOV"),
                 std::uintmax_t(LibraryFolder::maxResourceBytes) + 1);
    }

    // Folders added and removed by hand (or by a sync tool) while a process
    // runs: the next open sees both, whatever the process wrote meanwhile.
    // The folders and the catalogue's rows are compared as two sorted lists:
    // a folder added before, among or after the known ones, and the first or
    // the last known one removed.
    void testFoldersAddedAndRemovedWhileRunning_data()
    {
        QTest::addColumn<QString>("addedName");
        QTest::addColumn<bool>("removeFirst");
        QTest::newRow("a random name, one removed") << QString() << true;
        QTest::newRow("first of all, last removed") << QStringLiteral("00000000-0000-4000-8000-000000000000") << false;
        QTest::newRow("last of all, first removed") << QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff") << true;
    }

    void testFoldersAddedAndRemovedWhileRunning()
    {
        QFETCH(QString, addedName);
        QFETCH(bool, removeFirst);
        const Path location = freshLibrary();
        const Path other = freshLibrary();
        QVERIFY(saveInto(other, nextPair())->success);
        const Path copied = *std::filesystem::directory_iterator(other / "assets");
        const std::string added = addedName.isEmpty() ? copied.filename().native() : addedName.toStdString();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            for (int i = 0; i < 3; ++i)
                QVERIFY(perform(library, nextPair())->success);
            std::vector<Path> known;
            for (const auto &folder : std::filesystem::directory_iterator(location / "assets"))
                known.push_back(folder.path());
            std::sort(known.begin(), known.end());
            std::filesystem::remove_all(removeFirst ? known.front() : known.back());
            std::filesystem::copy(copied, location / "assets" / added, std::filesystem::copy_options::recursive);
            if (added != copied.filename().native()) {
                QByteArray manifest = readAll(location / "assets" / added / AssetManifest::fileName);
                manifest.replace(QByteArray::fromStdString(copied.filename().native()),
                                 QByteArray::fromStdString(added));
                QVERIFY(writeFile(location / "assets" / added / AssetManifest::fileName, manifest));
            }
            QVERIFY(perform(library, nextPair())->success);
        }
        QString error;
        const std::vector<std::string> listed = openAndListAssets(location, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        std::vector<std::string> folders;
        for (const auto &folder : std::filesystem::directory_iterator(location / "assets"))
            folders.push_back(folder.path().filename().native());
        std::sort(folders.begin(), folders.end());
        QCOMPARE(listed, folders);
        QCOMPARE(listed.size(), std::size_t(4));
        QVERIFY(std::binary_search(listed.begin(), listed.end(), added));
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
    }

    // A folder that is not whole yet, as a sync tool delivers it, is neither
    // taken in nor moved nor removed, and distrusts nothing; once whole, the
    // next open takes it in.
    void testArrivingFolderWaitsUntilWhole_data()
    {
        QTest::addColumn<QString>("arriving");
        QTest::newRow("Syncthing's temporary file beside it") << QStringLiteral(".syncthing.IMG_0001.MOV.tmp");
        QTest::newRow("Syncthing's other temporary name") << QStringLiteral("~syncthing~IMG_0001.MOV.tmp");
        QTest::newRow("movie not there yet") << QStringLiteral("missing");
        QTest::newRow("movie shorter than its manifest says") << QStringLiteral("short");
    }

    void testArrivingFolderWaitsUntilWhole()
    {
        QFETCH(QString, arriving);
        const Path other = freshLibrary();
        QVERIFY(saveInto(other, nextPair())->success);
        const Path from = *std::filesystem::directory_iterator(other / "assets");
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, nextPair())->success);
        const Path into = location / "assets" / from.filename();
        std::filesystem::create_directory(into);
        std::filesystem::copy_file(from / "IMG_0001.JPG", into / "IMG_0001.JPG");
        std::filesystem::copy_file(from / AssetManifest::fileName, into / AssetManifest::fileName);
        const QByteArray movie = readAll(from / "IMG_0001.MOV");
        Path partial;
        if (arriving == QLatin1String("short"))
            partial = into / "IMG_0001.MOV";
        else if (arriving != QLatin1String("missing"))
            partial = into / arriving.toStdString();
        if (!partial.empty())
            QVERIFY(writeFile(partial, movie.left(movie.size() / 2)));

        QString error;
        QCOMPARE(openAndListAssets(location, &error).size(), std::size_t(1));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(std::filesystem::is_directory(into));
        QVERIFY(readAll(into / "IMG_0001.JPG") == readAll(from / "IMG_0001.JPG"));
        if (!partial.empty())
            QCOMPARE(readAll(partial), movie.left(movie.size() / 2));
        QVERIFY(damagedCatalogues(location).empty());

        if (!partial.empty())
            QVERIFY(std::filesystem::remove(partial));
        QVERIFY(writeFile(into / "IMG_0001.MOV", movie));
        QCOMPARE(openAndListAssets(location, &error).size(), std::size_t(2));
        JIYU_VERIFY_LIBRARY(location, 2);
    }

    // Only this computer's staged folders are removed, and only what checks
    // out is published: another computer's folder in staging/ is left as it
    // is, whole or not; one under an earlier version's bare name is taken
    // only through the full check, and a forged one (random bytes for a
    // movie, an empty identifier, or its types swapped) fails it and stays.
    void testStagingIsThisMachinesAlone_data()
    {
        QTest::addColumn<QString>("staged");
        QTest::addColumn<bool>("leftAlone");
        QTest::newRow("another computer's whole folder") << QStringLiteral("other-whole") << true;
        QTest::newRow("another computer's folder, its movie still arriving") << QStringLiteral("other-partial") << true;
        QTest::newRow("forged: random movie, empty identifier") << QStringLiteral("forged") << true;
        QTest::newRow("forged: types swapped in its manifest") << QStringLiteral("swapped") << true;
        QTest::newRow("this computer's, types swapped in its manifest") << QStringLiteral("own-swapped") << false;
    }

    void testStagingIsThisMachinesAlone()
    {
        QFETCH(QString, staged);
        QFETCH(bool, leftAlone);
        const Path other = freshLibrary();
        QVERIFY(saveInto(other, nextPair())->success);
        const Path from = *std::filesystem::directory_iterator(other / "assets");
        const std::string uuid = from.filename().native();
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        std::string name = uuid;
        if (staged.startsWith(QLatin1String("other")))
            name = uuid + ".0123456789abcdef0123456789abcdef";
        else if (staged == QLatin1String("own-swapped"))
            name = uuid + '.' + machineIdentity();
        QVERIFY(name.size() > 36 || !staged.startsWith(QLatin1String("own")));
        const Path folder = location / "staging" / name;
        std::filesystem::copy(from, folder, std::filesystem::copy_options::recursive);
        QByteArray manifest = readAll(folder / AssetManifest::fileName);
        if (staged == QLatin1String("other-partial")) {
            QVERIFY(writeFile(folder / ".syncthing.IMG_0001.MOV.tmp", readAll(folder / "IMG_0001.MOV").left(100)));
            QVERIFY(std::filesystem::remove(folder / "IMG_0001.MOV"));
        } else if (staged == QLatin1String("forged")) {
            const QByteArray random = randomBytes(1 << 20);
            QVERIFY(writeFile(folder / "IMG_0001.MOV", random));
            std::optional<AssetManifest> parsed = AssetManifest::parse(manifest);
            QVERIFY(parsed);
            parsed->asset.contentIdentifier.clear();
            for (StagedResource &resource : parsed->asset.resources) {
                if (resource.type == AssetResourceType::pairedVideo) {
                    resource.size = random.size();
                    resource.sha256 = sha256(random);
                }
            }
            manifest = parsed->serialize();
            QVERIFY(AssetManifest::parse(manifest));
            QVERIFY(writeFile(folder / AssetManifest::fileName, manifest));
        } else if (staged.endsWith(QLatin1String("swapped"))) {
            manifest.replace("resource 1 ", "resource X ")
                .replace("resource 9 ", "resource 1 ")
                .replace("resource X ", "resource 9 ");
            QVERIFY(AssetManifest::parse(manifest));
            QVERIFY(writeFile(folder / AssetManifest::fileName, manifest));
        }
        const std::map<std::string, QByteArray> before = [&] {
            std::map<std::string, QByteArray> files;
            for (const auto &file : std::filesystem::directory_iterator(folder))
                files[file.path().filename().native()] = readAll(file.path());
            return files;
        }();

        {
            // The full check refuses every folder; the save's own pair,
            // from the sources, passes.
            const Path sources = sources_;
            SqlitePhotoLibrary library(
                location,
                [sources](const Path &photo, const Path &movie) {
                    return photo.native().rfind(sources.native(), 0) == 0 ? acceptAnyPair(photo, movie) : nullptr;
                },
                testOps());
            JIYU_VERIFY_SAVED(perform(library, nextPair()));
            QVERIFY(openLibrary(library)->success);
        }
        QVERIFY(!std::filesystem::exists(location / "assets" / uuid));
        const LibraryCheck check = inspect(location, nullptr, {name});
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 1);
        QCOMPARE(std::filesystem::exists(folder), leftAlone);
        if (leftAlone) {
            for (const auto &[file, bytes] : before)
                QVERIFY2(readAll(folder / file) == bytes, file.c_str());
        }
    }

    // A folder in assets/ whose manifest does not tell the truth enters only
    // through the full check, with the real reader: types swapped, it is
    // taken in with the photo as the photo; random bytes for a movie, it
    // stays where it is, out of the catalogue.
    void testManifestIsNotTakenOnTrust_data()
    {
        QTest::addColumn<QString>("lie");
        QTest::addColumn<int>("assets");
        QTest::newRow("types swapped") << QStringLiteral("swapped") << 2;
        QTest::newRow("random movie, empty identifier") << QStringLiteral("forged") << 1;
    }

    void testManifestIsNotTakenOnTrust()
    {
        QFETCH(QString, lie);
        QFETCH(int, assets);
        const QString dir =
            QFile::decodeName(toPath(temp_.path()).c_str()) + QStringLiteral("/lies-%1").arg(++libraries_);
        QVERIFY(QDir().mkpath(dir));
        const jiyu::testing::PairFiles pair = jiyu::testing::writeLivePhotoPair(
            dir, QStringLiteral("IMG_0009"), QStringLiteral("6B1D2C3E-0F4A-4B5C-8D9E-A0B1C2D3E4F5"));
        QVERIFY(!pair.photo.isEmpty());
        const Path photo = jiyu::testing::fsPath(pair.photo);
        const Path movie = jiyu::testing::fsPath(pair.movie);
        const Path location = toPath(dir) / "library";
        QVERIFY(saveInto(location, pairOf(photo, movie), PairCheck::real)->success);
        const Path good = *std::filesystem::directory_iterator(location / "assets");
        const std::string uuid = "0badc0de-0000-4000-8000-00000000f00d";
        const Path folder = location / "assets" / uuid;
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(photo, folder / photo.filename());
        std::optional<AssetManifest> manifest = AssetManifest::parse(readAll(good / AssetManifest::fileName));
        QVERIFY(manifest);
        manifest->asset.uuid = uuid;
        if (lie == QLatin1String("swapped")) {
            std::filesystem::copy_file(movie, folder / movie.filename());
            for (StagedResource &resource : manifest->asset.resources)
                resource.type = resource.type == AssetResourceType::photo ? AssetResourceType::pairedVideo
                                                                          : AssetResourceType::photo;
        } else {
            const QByteArray random = randomBytes(1 << 20);
            QVERIFY(writeFile(folder / movie.filename(), random));
            manifest->asset.contentIdentifier.clear();
            for (StagedResource &resource : manifest->asset.resources) {
                if (resource.type == AssetResourceType::pairedVideo) {
                    resource.size = random.size();
                    resource.sha256 = sha256(random);
                }
            }
        }
        QVERIFY(writeFile(folder / AssetManifest::fileName, manifest->serialize()));
        QString error;
        QCOMPARE(openAndListAssets(location, &error).size(), std::size_t(assets));
        const LibraryCheck check = inspect(location, nullptr, {uuid});
        QVERIFY2(check.problems.isEmpty() || lie == QLatin1String("swapped"), qPrintable(check.problems.join('\n')));
        QVERIFY(std::filesystem::exists(folder / movie.filename()));
        if (lie == QLatin1String("swapped")) {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT r.type, r.original_filename FROM resource r JOIN asset a ON a.id = r.asset_id "
                               "WHERE a.uuid = ?1 ORDER BY r.type",
                               -1, &stmt, nullptr);
            sqlite3_bind_text(stmt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            QStringList rows;
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows << QStringLiteral("%1 %2")
                            .arg(sqlite3_column_int(stmt, 0))
                            .arg(QString::fromUtf8(static_cast<const char *>(sqlite3_column_blob(stmt, 1)),
                                                   sqlite3_column_bytes(stmt, 1)));
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            QCOMPARE(rows,
                     (QStringList{QStringLiteral("1 ") + QFile::decodeName(photo.filename().c_str()),
                                  QStringLiteral("9 ") + QFile::decodeName(movie.filename().c_str())}));
        }
    }
};

QTEST_GUILESS_MAIN(TestLibraryCatalogue)
#include "tst_photolibrary_catalogue.moc"
