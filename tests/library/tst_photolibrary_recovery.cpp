// The photo library, part of its suite (librarytest.h has the shared steps).
// Recovery: a save killed or failed part-way, a damaged catalogue or
// library folder, and what the next open finishes or heals.

#include "librarytest.h"

using namespace jiyu::librarytest;

// Recovery tests for the photo library; the fixture is inherited privately, so its helpers and
// members such as photo_, movie_ and freshLibrary are reachable from the slots and nowhere else.
class TestLibraryRecovery final : public QObject, private LibraryFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once before the first test slot, so the fixture's shared state
    // exists before any slot uses it, and cleanupTestCase once after the last.
    void initTestCase() { setUpFixture(); }
    void cleanupTestCase() { tearDownFixture(); }

    // A counting run first learns how many steps a save takes; then, for every step number, a
    // child process is paused there and killed, the library is reopened and inspected, and the
    // expected asset count rises only for pauses past the commit step.
    void testKillAtAnyStepLeavesWholeAssetOrNothing()
    {
        const Path location = freshLibrary();
        QProcess counting;
        // Without --pause the child runs one whole save; its first output line carries the step
        // count.
        counting.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                       {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                        QFile::decodeName(movie_.c_str())});
        QVERIFY(counting.waitForFinished(60000));
        QCOMPARE(counting.exitCode(), 0);
        const QByteArray report = counting.readAllStandardOutput();
        // mid(6) skips a six-character prefix of the first line: a line whose text after the
        // prefix is 42 gives 42, and text that isn't a number gives 0, which the next check
        // rejects.
        const int total = report.split('\n').first().mid(6).toInt();
        QVERIFY2(total >= 20, report);

        // Starts at 1 because the counting run above already saved one asset into this same
        // location.
        int assets = 1;
        // From the step after the move into assets/ on, the asset must be
        // there after the next open even though its completion never ran;
        // before it, nothing of it may be (its staged folder is removed).
        const int commitAt = stepNumber(freshLibrary(), photo_, movie_, "rename");
        QVERIFY(commitAt > 0);
        // Every pass reuses location, so assets pile up: with commitAt 5, pauses 1 to 5 leave the
        // count alone and each pause from 6 to total adds one.
        for (int pauseAt = 1; pauseAt <= total; ++pauseAt) {
            QProcess child;
            child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                        {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                         QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(pauseAt)});
            QByteArray line;
            // Reads until a whole line has arrived or 60 seconds pass with no output; a child that
            // never reports leaves line without the prefix, and the check below fails.
            while (!line.contains('\n') && child.waitForReadyRead(60000))
                line += child.readAllStandardOutput();
            QVERIFY2(line.startsWith("paused " + QByteArray::number(pauseAt)), line);
            // kill sends SIGKILL, so none of the child's own cleanup runs; CrashExit confirms it
            // did not end by itself.
            child.kill();
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            QVERIFY2(reopen(location), line);
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), line + check.problems.join('\n').toUtf8());
            // Strictly greater: a kill paused at commitAt itself is expected to leave no new
            // asset.
            if (pauseAt > commitAt)
                ++assets;
            QVERIFY2(check.assets == assets, line);
        }
    }

    // Whatever happened to the catalogue or the folders, nothing published
    // goes, the catalogue is whole again, and the next save succeeds.
    void testDamagedLibraryHeals_data()
    {
        // assetsAfterSave counts three saves before the damage plus one after it. The foreign
        // folder makes 5, the removed folder 3. movedAside is true only for the truncated and
        // random catalogues.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("assetsAfterSave");
        QTest::addColumn<bool>("movedAside");
        QTest::newRow("catalogue truncated") << QStringLiteral("truncate") << 4 << true;
        QTest::newRow("catalogue overwritten with random bytes") << QStringLiteral("random") << 4 << true;
        QTest::newRow("older copy restored") << QStringLiteral("older") << 4 << false;
        QTest::newRow("catalogue deleted") << QStringLiteral("delete") << 4 << false;
        QTest::newRow("asset folder from another library") << QStringLiteral("foreign") << 5 << false;
        QTest::newRow("junk under assets") << QStringLiteral("junk") << 4 << false;
        QTest::newRow("asset folder removed by hand") << QStringLiteral("removed") << 3 << false;
    }

    // Three assets are saved, the catalogue or the folders are damaged as the row says, and then
    // one more save runs. Every file published before the save must still be there, the catalogue
    // must check as whole, and a garbled catalogue must be kept aside once with its bytes
    // unchanged.
    void testDamagedLibraryHeals()
    {
        QFETCH(QString, damage);
        QFETCH(int, assetsAfterSave);
        QFETCH(bool, movedAside);
        const Path location = freshLibrary();
        const Path catalogue = catalogueOf(location);
        QByteArray older;
        {
            // Scoped so the library's destructor runs before anything is damaged.
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            QVERIFY(perform(library, nextPair())->success);
            // Snapshot taken after the first of three saves; the "older" row writes it back, so
            // the catalogue lists one asset while three folders exist.
            older = readAll(catalogue);
            QVERIFY(perform(library, nextPair())->success);
            QVERIFY(perform(library, nextPair())->success);
        }
        std::map<std::string, QByteArray> published = publishedFiles(location);
        // Three assets holding a photo, a movie and a manifest each make 9.
        QCOMPARE(published.size(), std::size_t(9)); // two files and a manifest each
        std::set<std::string> leftAlone;
        // A folder name under assets that no saved asset has; the "junk" row plants it with a file
        // of its own.
        const std::string junkUuid = "0badc0de-0000-4000-8000-000000000000";

        if (damage == QLatin1String("truncate")) {
            // Keeps half the file plus 100 bytes: a 40960-byte catalogue becomes 20580 bytes.
            QCOMPARE(::truncate(catalogue.c_str(), readAll(catalogue).size() / 2 + 100), 0);
        } else if (damage == QLatin1String("random")) {
            QVERIFY(writeFile(catalogue, randomBytes(readAll(catalogue).size())));
        } else if (damage == QLatin1String("older")) {
            QVERIFY(writeFile(catalogue, older));
        } else if (damage == QLatin1String("delete")) {
            QVERIFY(std::filesystem::remove(catalogue));
        } else if (damage == QLatin1String("foreign")) {
            // A second library with one asset supplies a folder. Its copy under this library's
            // assets is a folder the catalogue doesn't list, and the expected count of 5 means it
            // ends up in the catalogue.
            const Path other = freshLibrary();
            {
                SqlitePhotoLibrary library(other, acceptAnyPair, testOps());
                QVERIFY(perform(library, nextPair())->success);
            }
            // The other library has saved once, so the first entry under its assets is that
            // asset's folder.
            const Path folder = *std::filesystem::directory_iterator(other / "assets");
            std::filesystem::copy(folder, location / "assets" / folder.filename(),
                                  std::filesystem::copy_options::recursive);
        } else if (damage == QLatin1String("junk")) {
            std::filesystem::create_directories(location / "assets" / junkUuid);
            QVERIFY(writeFile(location / "assets" / junkUuid / "notes.txt", "mine"));
            std::filesystem::create_directories(location / "assets" / "holiday");
            QVERIFY(writeFile(location / "assets" / "holiday" / "IMG_0001.JPG", photoBytes_));
            // Handed to inspect below; the end of the test checks that both entries kept their
            // bytes.
            leftAlone = {junkUuid, "holiday"};
        } else if (damage == QLatin1String("removed")) {
            // Removes one of the three asset folders; the published set is taken again right here,
            // and the general refresh below skips this row.
            const Path folder = *std::filesystem::directory_iterator(location / "assets");
            std::filesystem::remove_all(folder);
            published = publishedFiles(location);
        }
        // The damaged catalogue as it is now, compared later with the copy kept aside.
        const QByteArray damaged = readAll(catalogue);
        // Refreshed after the damage, so a copied foreign folder's files count as published too.
        if (damage != QLatin1String("removed"))
            published = publishedFiles(location);

        JIYU_VERIFY_SAVED(saveInto(location, nextPair()));
        QVERIFY(reopen(location));
        JIYU_VERIFY_NOTHING_LOST(location, published);
        const LibraryCheck check = inspect(location, nullptr, leftAlone);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, assetsAfterSave);

        // Kept aside intact, once, under a name a person can find.
        const std::vector<Path> aside = damagedCatalogues(location);
        // Exactly one copy kept aside for the truncated and random catalogues, and none for the
        // rows whose catalogue was readable or gone.
        QCOMPARE(aside.size(), std::size_t(movedAside ? 1 : 0));
        if (movedAside)
            QVERIFY(readAll(aside[0]) == damaged);
        if (damage == QLatin1String("junk")) {
            QCOMPARE(readAll(location / "assets" / junkUuid / "notes.txt"), QByteArray("mine"));
            QVERIFY(readAll(location / "assets" / "holiday" / "IMG_0001.JPG") == photoBytes_);
        }
    }

    // A rebuild or an adoption killed at any step: the next open finishes
    // the job and loses nothing that was published.
    void testKillDuringRebuildOrAdoptionLosesNothing_data() { rebuildOrAdoptionRows(); }

    // One damaged template library is made per row. A counting child learns how many steps the
    // healing open takes; then a fresh copy is used for each step, a child is killed while paused
    // there, and an in-process library must save, lose no published file and check as whole.
    void testKillDuringRebuildOrAdoptionLosesNothing()
    {
        QFETCH(QString, damage);
        const Path templateLibrary = damagedLibrary(damage);
        QVERIFY(!templateLibrary.empty());
        const std::map<std::string, QByteArray> published = publishedFiles(templateLibrary);
        // Each call makes a new copy, so every pause starts from the same damaged state.
        auto copyOfTemplate = [&] { return copyOfLibrary(templateLibrary); };
        // pauseAt 0 adds no --pause, giving the full run used for counting.
        auto child = [](const Path &location, const Path &photo, const Path &movie, int pauseAt) {
            auto process = std::make_unique<QProcess>();
            QStringList arguments{QStringLiteral("save"),           QFile::decodeName(location.c_str()),
                                  QFile::decodeName(photo.c_str()), QFile::decodeName(movie.c_str()),
                                  QStringLiteral("--arm-open"),     QStringLiteral("1")};
            if (pauseAt > 0)
                arguments << QStringLiteral("--pause") << QString::number(pauseAt);
            process->start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
            return process;
        };

        // Counts the steps of the open that heals, and of its save.
        auto counting = child(copyOfTemplate(), photo_, movie_, 0);
        QVERIFY(counting->waitForFinished(60000));
        const QByteArray report = counting->readAllStandardOutput();
        QCOMPARE(counting->exitCode(), 0);
        // Skips an 11-character prefix of the first output line and parses the open's step count;
        // fewer than 10 fails.
        const int openSteps = report.split('\n').first().mid(11).toInt();
        QVERIFY2(openSteps >= 10, report);

        // Pauses only fall within the open's steps, not those of the save that follows it.
        for (int pauseAt = 1; pauseAt <= openSteps; ++pauseAt) {
            const Path location = copyOfTemplate();
            auto paused = child(location, photo_, movie_, pauseAt);
            QByteArray line;
            while (!line.contains('\n') && paused->waitForReadyRead(60000))
                line += paused->readAllStandardOutput();
            QVERIFY2(line.startsWith("paused " + QByteArray::number(pauseAt)), line);
            paused->kill();
            QVERIFY(paused->waitForFinished(60000));

            {
                // The scope ends, and the library is destroyed, before the files on disk are
                // checked.
                SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
                QVERIFY2(perform(library, nextPair())->success, line);
            }
            const QStringList missing = missingFiles(location, published);
            QVERIFY2(missing.isEmpty(), line + missing.join('\n').toUtf8());
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), line + check.problems.join('\n').toUtf8());
            // The count of 4 includes the asset saved just above.
            QCOMPARE(check.assets, 4);
            // The error_code overload doesn't throw, so a failed cleanup cannot end the loop.
            std::error_code ec;
            std::filesystem::remove_all(location, ec);
        }
    }

    // A failure at any step of a rebuild or an adoption: nothing published
    // goes, and the same library heals on its next change.
    void testFailureDuringRebuildOrAdoptionLosesNothing_data() { rebuildOrAdoptionRows(); }

    // An armed open on one copy counts the steps of the open. Then, for each step, a new copy is
    // opened with that step failing. Published files must survive at once, the same library object
    // must take the next save, and after a reopen nothing may be missing and the check must be
    // clean.
    void testFailureDuringRebuildOrAdoptionLosesNothing()
    {
        QFETCH(QString, damage);
        const Path templateLibrary = damagedLibrary(damage);
        QVERIFY(!templateLibrary.empty());
        const std::map<std::string, QByteArray> published = publishedFiles(templateLibrary);
        auto copyOfTemplate = [&] { return copyOfLibrary(templateLibrary); };
        int total = 0;
        {
            // Shared with the library so the test can still read the step count and log after
            // handing it over.
            auto ops = std::make_shared<SteppedFileOps>();
            ops->armed = true;
            SqlitePhotoLibrary library(copyOfTemplate(), acceptAnyPair, ops);
            QVERIFY(openLibrary(library)->success);
            total = ops->steps();
        }
        QVERIFY2(total >= 10, qPrintable(QString::number(total)));
        for (int failAt = 1; failAt <= total; ++failAt) {
            const Path location = copyOfTemplate();
            auto ops = std::make_shared<SteppedFileOps>();
            ops->armed = true;
            ops->failAt = failAt;
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            // The open's result is ignored: with a step failing it may fail or finish anyway, and
            // only what is left on disk is judged.
            openLibrary(library);
            // The log has one entry per step; entry failAt - 1 names the step that failed and
            // labels every failure message below.
            const QByteArray where = QByteArray::fromStdString(ops->log().at(std::size_t(failAt - 1)));
            // Disarmed before the next save, so the failure injected into the open is not met
            // again.
            ops->armed = false;
            QStringList missing = missingFiles(location, published);
            QVERIFY2(missing.isEmpty(), where + ": " + missing.join('\n').toUtf8());
            // The same library object whose open failed must take the next change.
            const auto next = perform(library, nextPair());
            QVERIFY2(next->success, where + ": " + next->message.toUtf8());
            QVERIFY2(reopen(location), where);
            missing = missingFiles(location, published);
            QVERIFY2(missing.isEmpty(), where + ": " + missing.join('\n').toUtf8());
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, 4);
            std::error_code ec;
            std::filesystem::remove_all(location, ec);
        }
    }

    // The library's folder is removed while the library object lives on; the next save must make
    // it again. Then a plain file at the location must make a save fail with ENOTDIR, report once
    // and leave the file untouched.
    void testVanishedLibraryFolderIsMadeAgain()
    {
        const Path location = freshLibrary();
        SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
        QVERIFY(perform(library, nextPair())->success);
        // The library object stays alive while its whole folder is deleted.
        std::filesystem::remove_all(location);
        const auto done = perform(library, nextPair());
        JIYU_VERIFY_SAVED(done);
        JIYU_VERIFY_LIBRARY(location, 1);

        // A file where the folder was: a failure, reported once.
        std::filesystem::remove_all(location);
        QVERIFY(writeFile(location, "x"));
        const auto refused = perform(library, nextPair());
        QVERIFY(!refused->success);
        QCOMPARE(refused->errorCode(), ENOTDIR);
        // calls counts how often the completion ran, so 1 means the failure was reported once.
        QCOMPARE(refused->calls, 1);
        QCOMPARE(readAll(location), QByteArray("x"));
    }

    // After the catalogue itself was lost, every asset folder is one the
    // catalogue does not know: they must stay, and be in the new catalogue.
    void testLostCatalogueKeepsAssetFolders()
    {
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, pairOf(photo_, movie_))->success);
        // Collects every entry under assets from an iterator pair; one save gives exactly one
        // folder.
        const std::vector<Path> folders{std::filesystem::directory_iterator(location / "assets"), {}};
        QCOMPARE(folders.size(), std::size_t(1));
        QVERIFY(std::filesystem::remove(catalogueOf(location)));

        QVERIFY(reopen(location)); // makes a new catalogue
        QVERIFY(reopen(location)); // and recovers with it
        QVERIFY(saveInto(location, nextPair())->success);
        QVERIFY(reopen(location));
        // The folder from before the loss keeps both files byte for byte, and the count of 2
        // covers it plus the new save.
        QVERIFY(readAll(folders[0] / "IMG_0001.JPG") == photoBytes_);
        QVERIFY(readAll(folders[0] / "IMG_0001.MOV") == movieBytes_);
        JIYU_VERIFY_LIBRARY(location, 2);
    }

    // Anything but a folder at assets' or staging's name is moved aside and
    // a folder made; the old lock's name means nothing any more. Access is
    // granted, and the save works, not the other way round.
    void testOddEntriesAtLayoutNamesHeal_data()
    {
        // Rows pair each layout name with each kind of entry, plus a fifo at staging: eight rows
        // in all.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        for (const char *name : {"assets", "staging", "library.lock"}) {
            for (const char *kind : {"folder", "symlink", "file"}) {
                // A folder at assets or staging is the normal layout and is skipped; a folder at
                // library.lock is kept as a row.
                if (std::strcmp(kind, "folder") != 0 || std::strcmp(name, "library.lock") == 0)
                    QTest::addRow("%s at %s", kind, name) << QString::fromLatin1(name) << QString::fromLatin1(kind);
            }
        }
        QTest::addRow("fifo at staging") << QStringLiteral("staging") << QStringLiteral("fifo");
    }

    // One library with one asset gets an odd entry at the row's name. A fresh library object must
    // be granted access and save; then assets and staging must be folders again, with the odd
    // entry kept aside, while library.lock must stay as it was planted.
    void testOddEntriesAtLayoutNamesHeal()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        const Path location = freshLibrary();
        QVERIFY(saveInto(location, nextPair())->success);
        const Path target = location / name.toStdString();
        // A sibling folder outside the library, named after it, takes the moved original and is
        // passed to plantOddEntry.
        const Path elsewhere = location.parent_path() / (location.filename().native() + "-elsewhere");
        std::filesystem::create_directory(elsewhere);
        // The real assets or staging folder is moved out so the odd entry can take its name;
        // nothing is moved for library.lock.
        if (name != QLatin1String("library.lock"))
            std::filesystem::rename(target, elsewhere / "moved");
        QVERIFY(plantOddEntry(target, kind, elsewhere));
        // symlink_status doesn't follow links, so a planted symlink is recorded as a symlink, not
        // as the type of its target.
        const auto kindBefore = std::filesystem::symlink_status(target).type();

        {
            SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
            QCOMPARE(askAccess(library), PhotoAccess::granted);
            const auto done = perform(library, nextPair());
            JIYU_VERIFY_SAVED(done);
        }
        // Moving assets out took the first save's folder with it, leaving only the new asset; for
        // the other names both saves count.
        JIYU_VERIFY_LIBRARY(location, name == QLatin1String("assets") ? 1 : 2);
        if (name == QLatin1String("library.lock")) {
            // The planted entry at library.lock keeps its kind: the save neither removed nor
            // replaced it.
            QVERIFY(std::filesystem::symlink_status(target).type() == kindBefore);
            return;
        }
        QVERIFY(std::filesystem::is_directory(std::filesystem::symlink_status(target)));
        bool keptAside = false;
        for (const auto &entry : std::filesystem::directory_iterator(location)) {
            // rfind from position 0 is a prefix test for "<name>.moved-aside-"; any suffix is
            // accepted, and one such entry of the planted kind is enough.
            if (entry.path().filename().native().rfind(name.toStdString() + ".moved-aside-", 0) == 0)
                keptAside = keptAside || std::filesystem::symlink_status(entry.path()).type() == kindBefore;
        }
        QVERIFY(keptAside);
    }
};

// QTEST_GUILESS_MAIN builds a main with a QCoreApplication that runs every private slot as a test.
QTEST_GUILESS_MAIN(TestLibraryRecovery)
#include "tst_photolibrary_recovery.moc"
