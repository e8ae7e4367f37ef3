// The photo library, part of its suite (librarytest.h has the shared steps).
// Saving a pair: what the library stores, what it refuses of a Live Photo
// handed to it, what was verified against what is on disk at save time, and
// a failure at every step of a save.

#include "librarytest.h"

using namespace jiyu::librarytest;

namespace {

// The library's one asset holds the files the check read, byte for byte.
void verifyHoldsTheVerifiedBytes(const Path &location, const LivePhotoPtr &verified)
{
    const Path stored = std::filesystem::directory_iterator(location / "assets")->path();
    for (const VerifiedFilePtr &file : {verified->photoFile, verified->movieFile}) {
        const QByteArray bytes = readAll(stored / file->path.filename());
        QCOMPARE(std::uint64_t(bytes.size()), file->size);
        QVERIFY(sha256(bytes) == QByteArray(reinterpret_cast<const char *>(file->sha256.data()), 32));
    }
}

} // namespace

class TestLibrarySaving final : public QObject, private LibraryFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setUpFixture(); }
    void cleanupTestCase() { tearDownFixture(); }

    void testStoresPairByteForByteAsOneAsset()
    {
        const Path location = freshLibrary();
        struct stat before {};
        QCOMPARE(::stat(movie_.c_str(), &before), 0);
        const std::shared_ptr<Completion> done = saveInto(location, pairOf(photo_, movie_));
        JIYU_VERIFY_SAVED(done);
        QVERIFY(done->message.isEmpty());
        QCOMPARE(done->storedPhoto, std::filesystem::directory_iterator(location / "assets")->path() / "IMG_0001.JPG");
        QCOMPARE(done->calls, 1);
        QVERIFY(done->thread != std::this_thread::get_id());

        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 1);
        QCOMPARE(check.contentIdentifiers, QStringList{QStringLiteral("TEST-PAIR-IDENTIFIER")});
        const std::vector<Path> folders{std::filesystem::directory_iterator(location / "assets"), {}};
        QCOMPARE(folders.size(), std::size_t(1));
        QVERIFY(readAll(folders[0] / "IMG_0001.JPG") == photoBytes_);
        QVERIFY(readAll(folders[0] / "IMG_0001.MOV") == movieBytes_);

        // The sources are read, never touched.
        struct stat after {};
        QCOMPARE(::stat(movie_.c_str(), &after), 0);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_ino, before.st_ino);
        QVERIFY(readAll(movie_) == movieBytes_);
        QVERIFY(readAll(photo_) == photoBytes_);
    }

    // The originals keep the times they were taken, as cp -p keeps them:
    // the stored files' modification times are the sources'.
    void testStoredFilesKeepSourceTimes()
    {
        const Path folder = sources_ / "timed";
        std::filesystem::create_directory(folder);
        const Path photo = folder / "IMG_0001.JPG";
        const Path movie = folder / "IMG_0001.MOV";
        QVERIFY(writeFile(photo, "timed " + photoBytes_));
        QVERIFY(writeFile(movie, movieBytes_));
        const struct timespec photoTimes[2] = {{1000000000, 111111111}, {1234567890, 123456789}};
        const struct timespec movieTimes[2] = {{1000000000, 222222222}, {1234567891, 987654321}};
        QCOMPARE(::utimensat(AT_FDCWD, photo.c_str(), photoTimes, 0), 0);
        QCOMPARE(::utimensat(AT_FDCWD, movie.c_str(), movieTimes, 0), 0);
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, pairOf(photo, movie))->success);
        const Path stored = *std::filesystem::directory_iterator(location / "assets");
        for (const auto &[name, times] :
             {std::pair{"IMG_0001.JPG", photoTimes}, std::pair{"IMG_0001.MOV", movieTimes}}) {
            struct stat info {};
            QCOMPARE(::stat((stored / name).c_str(), &info), 0);
            QCOMPARE(info.st_mtim.tv_sec, times[1].tv_sec);
            QCOMPARE(info.st_mtim.tv_nsec, times[1].tv_nsec);
        }
        QVERIFY(inspect(location).problems.isEmpty());
    }

    // Every save adds one asset, whatever the library holds already: the
    // same pair saved again is a second asset, whole, also when the first
    // one's stored movie was deleted or zeroed by hand meanwhile, or its
    // catalogue row edited to name another pair's bytes.
    void testSamePairSavedAgainIsASecondAsset_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("more"); // submitted back to back after the first
        QTest::newRow("nothing happened") << QString() << 1;
        QTest::newRow("stored movie deleted") << QStringLiteral("delete") << 1;
        QTest::newRow("stored movie zeroed, same size") << QStringLiteral("zero") << 1;
        QTest::newRow("catalogue row names other bytes") << QStringLiteral("row") << 1;
        QTest::newRow("the same pair saved twice back to back") << QString() << 2;
    }

    void testSamePairSavedAgainIsASecondAsset()
    {
        QFETCH(QString, meanwhile);
        QFETCH(int, more);
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, pairOf(photo_, movie_))->success);
        const Path first = *std::filesystem::directory_iterator(location / "assets");
        if (meanwhile == QLatin1String("delete")) {
            QVERIFY(std::filesystem::remove(first / "IMG_0001.MOV"));
        } else if (meanwhile == QLatin1String("zero")) {
            QVERIFY(writeFile(first / "IMG_0001.MOV", QByteArray(movieBytes_.size(), '\0')));
        } else if (meanwhile == QLatin1String("row")) {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "UPDATE resource SET sha256 = zeroblob(32)", nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(db);
        }
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            std::vector<std::shared_ptr<Completion>> saves;
            for (int i = 0; i < more; ++i) {
                saves.push_back(std::make_shared<Completion>());
                library.saveLivePhoto(verifyPair(pairOf(photo_, movie_)), saves.back()->handler());
            }
            for (const std::shared_ptr<Completion> &done : saves) {
                QVERIFY(done->wait());
                JIYU_VERIFY_SAVED(done);
            }
        }
        // Each new asset holds the pair byte for byte, beside the first.
        int whole = 0;
        for (const auto &folder : std::filesystem::directory_iterator(location / "assets")) {
            if (folder.path() == first)
                continue;
            QVERIFY(readAll(folder.path() / "IMG_0001.JPG") == photoBytes_);
            QVERIFY(readAll(folder.path() / "IMG_0001.MOV") == movieBytes_);
            ++whole;
        }
        QCOMPARE(whole, more);
        if (meanwhile.isEmpty()) {
            const LibraryCheck check = inspect(location);
            JIYU_VERIFY_INTACT(check);
            QCOMPARE(check.assets, 1 + more);
        }
    }

    void testStoresOriginalNamesExactly_data()
    {
        QTest::addColumn<QByteArray>("photoName");
        QTest::addColumn<bool>("validUtf8");
        QTest::newRow("ascii") << QByteArray("IMG_0042.jpeg") << true;
        QTest::newRow("chinese") << QByteArray("霁屿 照片.JPG") << true;
        QTest::newRow("latin-1 bytes") << QByteArray("caf\xe9 \xff.jpg") << false;
        QTest::newRow("sql quoting") << QByteArray("x'); DROP TABLE asset; --.jpg") << true;
        QTest::newRow("leading dash and newline") << QByteArray("-rf\nIMG.jpg") << true;
    }

    void testStoresOriginalNamesExactly()
    {
        QFETCH(QByteArray, photoName);
        QFETCH(bool, validUtf8);
        const Path location = freshLibrary();
        const Path photo = sources_ / photoName.toStdString();
        QVERIFY(writeFile(photo, photoBytes_));
        JIYU_VERIFY_SAVED(saveInto(location, pairOf(photo, movie_)));
        std::filesystem::remove(photo);

        JIYU_VERIFY_LIBRARY(location, 1);
        const std::vector<Path> folders{std::filesystem::directory_iterator(location / "assets"), {}};
        QVERIFY(readAll(folders.at(0) / photoName.toStdString()) == photoBytes_);

        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT original_filename, original_filename_text FROM resource WHERE type = 1", -1,
                           &stmt, nullptr);
        QCOMPARE(sqlite3_step(stmt), SQLITE_ROW);
        const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0));
        const bool hasText = sqlite3_column_type(stmt, 1) == SQLITE_TEXT;
        const QByteArray text(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        QCOMPARE(blob, photoName);
        QCOMPARE(hasText, validUtf8);
        if (validUtf8)
            QCOMPARE(text, photoName);
    }

    // What the library refuses of a Live Photo handed to it, before anything
    // touches the disk: none, one whose check kept no files, and names that
    // cannot be stored in an asset folder.
    void testRefusesWhatCannotBeSaved_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("no Live Photo") << QStringLiteral("null");
        QTest::newRow("no photo file kept") << QStringLiteral("no-photo-file");
        QTest::newRow("no movie file kept") << QStringLiteral("no-movie-file");
        QTest::newRow("photo name is dot-dot") << QStringLiteral("dot-dot");
        QTest::newRow("photo path without a name") << QStringLiteral("no-name");
        QTest::newRow("photo named as the manifest") << QStringLiteral("manifest");
        QTest::newRow("same name for both") << QStringLiteral("same-name");
    }

    void testRefusesWhatCannotBeSaved()
    {
        QFETCH(QString, answer);
        LivePhotoPtr verified = acceptAnyPair(photo_, movie_);
        QVERIFY(verified);
        auto changed = std::make_shared<LivePhoto>(*verified);
        if (answer == QLatin1String("no-photo-file"))
            changed->photoFile.reset();
        else if (answer == QLatin1String("no-movie-file"))
            changed->movieFile.reset();
        else if (answer == QLatin1String("dot-dot"))
            changed->photo = sources_ / "..";
        else if (answer == QLatin1String("no-name"))
            changed->photo = sources_ / "";
        else if (answer == QLatin1String("manifest"))
            changed->photo = sources_ / AssetManifest::fileName;
        else if (answer == QLatin1String("same-name"))
            changed->movie = sources_ / "other" / photo_.filename();
        verified = answer == QLatin1String("null") ? nullptr : LivePhotoPtr(changed);
        const Path location = freshLibrary();
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            done = saveVerified(library, verified);
        }
        QCOMPARE(done->calls, 1);
        QVERIFY(!done->success);
        QCOMPARE(done->errorCode(), EINVAL);
        // Nothing stored: a library may not even have been made.
        if (std::filesystem::exists(location) && std::filesystem::exists(catalogueOf(location))) {
            const LibraryCheck check = inspect(location);
            JIYU_VERIFY_INTACT(check);
            QCOMPARE(check.assets, 0);
            QVERIFY(std::filesystem::is_empty(location / "assets"));
        }
    }

    void testOpeningWritesNoAsset()
    {
        const Path location = freshLibrary();
        SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
        const auto done = openLibrary(library);
        QVERIFY(done->success);
        QCOMPARE(inspect(location).assets, 0);
        QVERIFY(std::filesystem::is_empty(location / "assets"));
    }

    // What the library stores is what the check read, through the check's
    // own descriptors: whatever happens to the path afterwards changes
    // nothing, and a change to the checked file itself fails the save.
    void testStoresOnlyVerifiedBytes_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("expected"); // 0: saved with the verified bytes
        QTest::newRow("movie removed after the check") << QStringLiteral("remove") << 0;
        QTest::newRow("another movie renamed over it after the check") << QStringLiteral("replace") << 0;
        QTest::newRow("movie truncated after the check") << QStringLiteral("truncate") << ESTALE;
        QTest::newRow("movie written through a shared mapping after the check") << QStringLiteral("mapped") << ESTALE;
    }

    void testStoresOnlyVerifiedBytes()
    {
        QFETCH(QString, change);
        QFETCH(int, expected);
        const Path movie = sources_ / "changing.MOV";
        QVERIFY(writeFile(movie, movieBytes_));
        const LivePhotoPtr answer = acceptAnyPair(photo_, movie);
        QVERIFY(answer);
        if (change == QLatin1String("truncate")) {
            std::filesystem::resize_file(movie, 1000);
        } else if (change == QLatin1String("remove")) {
            std::filesystem::remove(movie);
        } else if (change == QLatin1String("replace")) {
            const Path other = movie.parent_path() / "other.MOV";
            QVERIFY(writeFile(other, QByteArray(movieBytesSize, 'x')));
            std::filesystem::rename(other, movie);
        } else if (change == QLatin1String("mapped")) {
            // Moves no timestamp the library could look at.
            const int fd = ::open(movie.c_str(), O_RDWR | O_CLOEXEC);
            void *map = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
            QVERIFY(map != MAP_FAILED);
            static_cast<char *>(map)[100] ^= 0x5a;
            ::munmap(map, 4096);
            ::close(fd);
        }
        const Path location = freshLibrary();
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            done = saveVerified(library, answer);
        }
        std::error_code ec;
        std::filesystem::remove(movie, ec);
        QCOMPARE(done->errorCode(), expected);
        QCOMPARE(done->success, expected == 0);
        JIYU_VERIFY_LIBRARY(location, expected == 0 ? 1 : 0);
        if (expected == 0) {
            const std::map<std::string, QByteArray> files = publishedFiles(location);
            std::set<QByteArray> hashes;
            for (const auto &[name, hash] : files)
                hashes.insert(hash);
            QVERIFY(hashes.count(sha256(movieBytes_)));
        } else {
            QVERIFY(std::filesystem::is_empty(location / "assets"));
        }
    }

    // The movie shrinks between two reads of the copy: the staged copy would
    // be a torn file, so the change must fail and leave nothing.
    void testRejectsSourceTruncatedDuringCopy()
    {
        class TruncatingOps final : public LibraryFileOps {
        public:
            Path victim;
            bool done = false;
            int read(int fd, void *buffer, std::size_t size, std::int64_t offset, std::size_t *got) override
            {
                if (offset > 0 && !done) {
                    done = true;
                    std::filesystem::resize_file(victim, std::uintmax_t(offset));
                }
                return LibraryFileOps::read(fd, buffer, size, offset, got);
            }
            bool copiesInParallel() const override { return false; }
            std::size_t copyChunkBytes() const override { return testChunkBytes; }
        };
        const Path movie = sources_ / "shrinking.MOV";
        QVERIFY(writeFile(movie, movieBytes_));
        auto ops = std::make_shared<TruncatingOps>();
        ops->victim = movie;
        const Path location = freshLibrary();
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            done = perform(library, pairOf(photo_, movie));
        }
        std::filesystem::remove(movie);
        QVERIFY(ops->done);
        QVERIFY(!done->success);
        QCOMPARE(done->errorCode(), ESTALE);
        QVERIFY(reopen(location));
        JIYU_VERIFY_LIBRARY(location, 0);
    }

    // What is saved is what the real reader verified: the real iPhone pair,
    // and pairs made by the fixture builders, verified first as the app
    // does; each then edited on disk before the save. An edit is never
    // stored: the save fails, or stores the bytes that were verified.
    void testStoresWhatTheReaderVerified_data()
    {
        QTest::addColumn<bool>("real"); // the real pair, or a built one
        QTest::addColumn<QString>("edit");
        QTest::newRow("real: intact") << true << QString();
        QTest::newRow("real: identifier edited in movie") << true << QStringLiteral("identifier");
        QTest::newRow("real: movie truncated") << true << QStringLiteral("truncate");
        QTest::newRow("built: unchanged") << false << QString();
        QTest::newRow("built: movie now carries another identifier") << false << QStringLiteral("other");
        QTest::newRow("built: movie lost its identifier") << false << QStringLiteral("none");
        QTest::newRow("built: photo lost its maker note") << false << QStringLiteral("photo");
    }

    void testStoresWhatTheReaderVerified()
    {
        QFETCH(bool, real);
        QFETCH(QString, edit);
        const bool edited = !edit.isEmpty();
        const Path folder = toPath(temp_.path()) / ("reverify-" + std::to_string(++libraries_));
        QVERIFY(std::filesystem::create_directory(folder));
        Path photo;
        Path movie;
        QString id;
        LivePhotoPtr verified;
        if (real) {
            JIYU_REAL_PAIR_OR_SKIP(fixtures);
            const Path realPhoto = toPath(fixtures) / "test.JPG";
            const Path realMovie = toPath(fixtures) / "test.mov";
            id = QStringLiteral("17080089-0117-45A3-9948-DB051BBF87C0");
            photo = folder / "test.JPG";
            movie = folder / "test.mov";
            std::filesystem::copy_file(realPhoto, photo);
            std::filesystem::copy_file(realMovie, movie);
            verified = readLivePhoto(photo, movie);
            QVERIFY(verified);
            QByteArray movieBytes = readAll(realMovie);
            if (edit == QLatin1String("identifier")) {
                // Both occurrences in the movie: the still then no longer matches.
                QVERIFY(movieBytes.contains(id.toLatin1()));
                movieBytes.replace(id.toLatin1(), QByteArray("27080089-0117-45A3-9948-DB051BBF87C0"));
            } else if (edit == QLatin1String("truncate")) {
                movieBytes.truncate(movieBytes.size() / 2);
            }
            QVERIFY(writeFile(movie, movieBytes));
        } else {
            id = QStringLiteral("6B1D2C3E-0F4A-4B5C-8D9E-A0B1C2D3E4F5");
            const jiyu::testing::PairFiles pair =
                jiyu::testing::writeLivePhotoPair(QFile::decodeName(folder.c_str()), QStringLiteral("IMG_0007"), id);
            QVERIFY(!pair.photo.isEmpty());
            photo = jiyu::testing::fsPath(pair.photo);
            movie = jiyu::testing::fsPath(pair.movie);
            verified = readLivePhoto(photo, movie);
            QVERIFY(verified);
            if (edit == QLatin1String("other")) {
                QVERIFY(jiyu::testing::writeLivePhotoMovie(pair.movie,
                                                           QStringLiteral("00000000-1111-2222-3333-444444444444")));
            } else if (edit == QLatin1String("none")) {
                jiyu::testing::MovieRecipe recipe;
                recipe.contentIdentifier = QByteArray();
                recipe.stillImageTimeSeconds = 0.5;
                QVERIFY(jiyu::testing::writeFile(pair.movie, jiyu::testing::makeMovie(recipe)));
            } else if (edit == QLatin1String("photo")) {
                jiyu::testing::JpegRecipe recipe;
                recipe.makerNote = jiyu::testing::MakerNoteKind::none;
                QVERIFY(jiyu::testing::writeFile(pair.photo, jiyu::testing::makeJpeg(recipe)));
            }
        }

        const Path location = folder / "library";
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, nullptr, testOps());
            done = saveVerified(library, verified);
        }
        if (!edited)
            JIYU_VERIFY_SAVED(done);
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, done->success ? 1 : 0);
        if (!done->success) {
            QCOMPARE(done->errorCode(), ESTALE);
            return;
        }
        QCOMPARE(check.contentIdentifiers, QStringList{id});
        verifyHoldsTheVerifiedBytes(location, verified);
    }

    void testFailureAtAnyStepLeavesWholeAssetOrNothing_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("parallel");
        QTest::newRow("EIO") << EIO << false;
        QTest::newRow("ENOSPC") << ENOSPC << false;
        QTest::newRow("EROFS") << EROFS << false;
        // Parallel copies number their steps differently from run to run;
        // every number still fails one step.
        QTest::newRow("EIO, parallel copies") << EIO << true;
    }

    void testFailureAtAnyStepLeavesWholeAssetOrNothing()
    {
        QFETCH(int, error);
        QFETCH(bool, parallel);
        const Path location = freshLibrary();

        auto library = [&](int failAt) {
            auto ops = std::make_shared<SteppedFileOps>();
            ops->parallel = parallel;
            ops->failAt = failAt;
            ops->failError = error;
            auto opened = std::make_unique<SqlitePhotoLibrary>(location, acceptAnyPair, ops);
            // Opening is left out of the count: the change's own steps are numbered.
            const bool ok = openLibrary(*opened)->success;
            ops->armed = ok;
            return std::make_pair(std::move(opened), ops);
        };

        int total = 0;
        {
            auto [clean, ops] = library(0);
            QVERIFY(ops->armed);
            QVERIFY(perform(*clean, nextPair())->success);
            total = ops->steps();
        }
        // Opens, creates, reads and writes, syncs, the publish rename, the
        // committed point, which cannot fail, and the catalogue statements.
        QVERIFY2(total >= 20, qPrintable(QString::number(total)));
        // The commit point is the move into assets/ made durable: a failed
        // sync of assets/ is tried once more, so one failure there is saved.
        const int commitAt = stepNumber(freshLibrary(), photo_, movie_, "rename");
        QVERIFY(commitAt > 0 && commitAt < total - 1);
        int assets = 1;
        std::set<std::string> hashed;
        for (int failAt = 1; failAt < total; ++failAt) {
            auto [failing, ops] = library(failAt);
            QVERIFY(ops->armed);
            const auto done = perform(*failing, nextPair());
            ops->armed = false;
            const QByteArray where = QByteArray::fromStdString(ops->log().at(std::size_t(failAt - 1)));
            QCOMPARE(done->calls, 1);
            if (failAt > commitAt) {
                // Past the move the change is kept: a failing catalogue
                // statement is built again from the folders, never a failure.
                QVERIFY2(done->success, where);
                ++assets;
            } else {
                QVERIFY2(!done->success, where);
                QVERIFY2(done->errorCode() == error, where + ": " + QByteArray::number(done->errorCode()));
            }

            // Undone (or finished) at once, before any recovery...
            LibraryCheck check = inspect(location, &hashed);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, assets);
            // ...and still so after the next open.
            QVERIFY2(reopen(location), where);
            check = inspect(location, &hashed);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, assets);
            // The library that failed takes the next change.
            QVERIFY2(perform(*failing, nextPair())->success, where);
            ++assets;
            check = inspect(location, &hashed);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, assets);
        }
    }

    // Paths SQLite would read its own way: longer than its 512-byte limit,
    // and a relative one that looks like a URI.
    void testSavesIntoAnyPathLinuxAccepts_data()
    {
        QTest::addColumn<QByteArray>("relative");
        QTest::newRow("700 bytes deep") << (QByteArray(200, 'd') + '/' + QByteArray(200, 'e') + '/'
                                            + QByteArray(200, 'f') + '/' + QByteArray(90, 'g'));
        QTest::newRow("relative path beginning with file:") << QByteArray("file:library?mode=ro");
    }

    void testSavesIntoAnyPathLinuxAccepts()
    {
        QFETCH(QByteArray, relative);
        const Path base = freshLibrary();
        std::filesystem::create_directories(base);
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QFile::decodeName(base.c_str())));
        const Path location =
            relative.startsWith("file:") ? Path(relative.toStdString()) : base / relative.toStdString();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            QCOMPARE(askAccess(library), PhotoAccess::granted);
            const auto done = perform(library, nextPair());
            JIYU_VERIFY_SAVED(done);
        }
        QVERIFY(QDir::setCurrent(previous));
        const Path absolute = relative.startsWith("file:") ? base / relative.toStdString() : location;
        QVERIFY(std::filesystem::is_regular_file(catalogueOf(absolute)));
        const LibraryCheck check = inspect(absolute);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 1);
    }
};

QTEST_GUILESS_MAIN(TestLibrarySaving)
#include "tst_photolibrary_saving.moc"
