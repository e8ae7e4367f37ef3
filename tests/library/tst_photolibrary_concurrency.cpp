// The photo library, part of its suite (librarytest.h has the shared steps).
// Two processes and a change under way: the exclusion between processes,
// and a library closed or quitting while a change runs.

#include "librarytest.h"

using namespace jiyu::librarytest;

class TestLibraryConcurrency final : public QObject, private LibraryFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setUpFixture(); }
    void cleanupTestCase() { tearDownFixture(); }

    void testTwoProcessesSavingAtOnceBothSucceed()
    {
        const Path location = freshLibrary();
        const int times = 5;
        QProcess first;
        QProcess second;
        const QStringList arguments{QStringLiteral("save"),
                                    QFile::decodeName(location.c_str()),
                                    QFile::decodeName(photo_.c_str()),
                                    QFile::decodeName(movie_.c_str()),
                                    QStringLiteral("--times"),
                                    QString::number(times)};
        first.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        second.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        QVERIFY(first.waitForFinished(120000));
        QVERIFY(second.waitForFinished(120000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
        JIYU_VERIFY_LIBRARY(location, 2 * times);
    }

    // A process opening the library recovers unfinished changes; it must tell
    // a crashed change from one another process has under way.
    void testOpeningLibraryKeepsOtherProcessChangeInFlight_data()
    {
        QTest::addColumn<QString>("pausedAt");
        QTest::newRow("files staged") << QStringLiteral("sync directory");
        QTest::newRow("asset folder in place") << QStringLiteral("catalogue begin");
    }

    void testOpeningLibraryKeepsOtherProcessChangeInFlight()
    {
        QFETCH(QString, pausedAt);
        const Path location = freshLibrary();
        // Find the step number of the wanted pause point from a full run.
        std::vector<std::string> log;
        {
            auto ops = std::make_shared<SteppedFileOps>();
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            openLibrary(library);
            ops->armed = true;
            QVERIFY(perform(library, nextPair())->success);
            log = ops->log();
        }
        int pauseAt = 0;
        for (const std::string &entry : log) {
            if (QString::fromStdString(entry).endsWith(pausedAt) && !pauseAt)
                pauseAt = std::stoi(entry);
        }
        QVERIFY(pauseAt > 0);

        QProcess slow;
        slow.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                   {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                    QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(pauseAt)});
        QByteArray line;
        while (!line.contains('\n') && slow.waitForReadyRead(60000))
            line += slow.readAllStandardOutput();
        QVERIFY2(line.startsWith("paused"), line);

        // A change of this process waits for the exclusion while the other
        // change is half-way, and neither takes the other's files.
        SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
        auto waiting = std::make_shared<Completion>();
        library.saveLivePhoto(verifyPair(nextPair()), waiting->handler());
        QTest::qWait(300);
        QCOMPARE(waiting->calls, 0);
        slow.write("go\n");
        QVERIFY(slow.waitForFinished(60000));
        QVERIFY(waiting->wait());
        JIYU_VERIFY_SAVED(waiting);
        const QByteArray rest = slow.readAllStandardOutput();
        QVERIFY2(slow.exitCode() == 0, rest);
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 3);
    }

    // Two processes open a damaged library at once: one heals it, the other
    // waits and finds it healed; both save.
    void testTwoProcessesHealingAtOnceBothSave()
    {
        const Path location = damagedLibrary(QStringLiteral("random"));
        QVERIFY(!location.empty());
        const std::map<std::string, QByteArray> published = publishedFiles(location);
        const QStringList arguments{QStringLiteral("save"),
                                    QFile::decodeName(location.c_str()),
                                    QFile::decodeName(photo_.c_str()),
                                    QFile::decodeName(movie_.c_str()),
                                    QStringLiteral("--times"),
                                    QStringLiteral("2")};
        QProcess first;
        QProcess second;
        first.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        second.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        QVERIFY(first.waitForFinished(120000));
        QVERIFY(second.waitForFinished(120000));
        QVERIFY2(first.exitCode() == 0, first.readAllStandardOutput());
        QVERIFY2(second.exitCode() == 0, second.readAllStandardOutput());
        JIYU_VERIFY_NOTHING_LOST(location, published);
        JIYU_VERIFY_LIBRARY(location, 3 + 4);
        QCOMPARE(damagedCatalogues(location).size(), std::size_t(1));
    }

    // Another process holding the library's lock (stopped inside a rebuild)
    // makes a save wait a bounded time, then fail; once it lets go, saves
    // work again.
    void testLockWaitIsBounded_data()
    {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("a change waits to write") << false;
        QTest::newRow("a rebuild waits to begin") << true;
    }

    void testLockWaitIsBounded()
    {
        QFETCH(bool, rebuild);
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        // The exclusion is a lock on the library folder itself.
        const int held = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);
        auto ops = std::make_shared<SteeredOps>();
        ops->lockWaitMs = 300;
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        const auto refused = perform(library, nextPair());
        ::flock(held, LOCK_UN);
        ::close(held);
        QVERIFY(!refused->success);
        QCOMPARE(refused->errorCode(), EBUSY);
        QVERIFY(perform(library, nextPair())->success);
        JIYU_VERIFY_LIBRARY(location, 1);
    }

    // The exclusion cannot be lost: with a save paused after its manifest is
    // written, deleting the old lock file and this machine's whole
    // bookkeeping lets no other process in (it waits, then fails), nor takes
    // the staged folder; the save goes on and stores a whole asset. A
    // library folder replaced at its path during the pause fails the save.
    void testExclusionHoldsWhileASaveIsPaused_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("lock file and bookkeeping deleted") << QStringLiteral("delete");
        QTest::newRow("library folder replaced") << QStringLiteral("replace");
    }

    void testExclusionHoldsWhileASaveIsPaused()
    {
        QFETCH(QString, meanwhile);
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        // Right before the move into assets/: the copies are staged.
        const int pauseAt = stepNumber(freshLibrary(), photo_, movie_, "rename");
        QVERIFY(pauseAt > 0);
        QProcess child;
        child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                    {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                     QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(pauseAt)});
        QByteArray line;
        while (!line.contains('\n') && child.waitForReadyRead(60000))
            line += child.readAllStandardOutput();
        QVERIFY2(line.startsWith("paused " + QByteArray::number(pauseAt) + " rename"), line);
        QCOMPARE(std::distance(std::filesystem::directory_iterator(location / "staging"), {}), 1);

        const Path moved = location.native() + "-moved";
        if (meanwhile == QLatin1String("delete")) {
            std::filesystem::remove(location / "library.lock");
            std::filesystem::remove_all(SqlitePhotoLibrary::bookkeepingFolder(location));
            auto ops = std::make_shared<SteeredOps>();
            ops->lockWaitMs = 300;
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            const auto refused = perform(library, nextPair());
            QVERIFY(!refused->success);
            QCOMPARE(refused->errorCode(), EBUSY);
            QCOMPARE(std::distance(std::filesystem::directory_iterator(location / "staging"), {}), 1);
        } else {
            std::filesystem::rename(location, moved);
            std::filesystem::create_directory(location);
        }
        child.write("go\n");
        QVERIFY(child.waitForFinished(60000));
        const QByteArray rest = child.readAllStandardOutput();
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        if (meanwhile == QLatin1String("delete")) {
            QVERIFY2(child.exitCode() == 0 && rest.contains("saved"), rest);
            QCOMPARE(check.assets, 1);
            QVERIFY(readAll(std::filesystem::directory_iterator(location / "assets")->path() / "IMG_0001.MOV")
                    == movieBytes_);
        } else {
            QVERIFY2(child.exitCode() != 0 && rest.contains("failed " + QByteArray::number(ESTALE)), rest);
            // Not saved where the user now finds the library; what reached the
            // folder that was moved away is whole there, nothing half-done.
            QCOMPARE(check.assets, 0);
            for (const auto &folder : std::filesystem::directory_iterator(moved / "assets"))
                QVERIFY(readAll(folder.path() / "IMG_0001.MOV") == movieBytes_);
            QVERIFY(std::filesystem::is_empty(moved / "staging"));
        }
    }

    // Destroyed at exit with a save half done and another queued: both
    // answer (as failures), the second without storing anything, and the
    // library is left consistent.
    void testDestroyedMidChangeCompletesEverything()
    {
        const Path location = freshLibrary();
        PausedInCopy paused(location);
        std::unique_ptr<SqlitePhotoLibrary> &library = paused.library;

        auto first = std::make_shared<Completion>();
        auto second = std::make_shared<Completion>();
        library->saveLivePhoto(verifyPair(nextPair()), first->handler());
        library->saveLivePhoto(verifyPair(nextPair()), second->handler());
        paused.waitUntilPaused();

        std::thread destroyer([&library] { library.reset(); });
        QTest::qWait(100);
        paused.resume();
        destroyer.join();

        QCOMPARE(first->calls, 1);
        QCOMPARE(second->calls, 1);
        QVERIFY(!first->success);
        QCOMPARE(first->errorCode(), ECANCELED);
        QVERIFY(!second->success);
        QCOMPARE(second->errorCode(), ECANCELED);
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 0);
    }

    // Quitting waits for the change under way and lets it commit: the asset
    // is whole, and its completion reports success.
    void testFinishSubmittedChangesWaitsForCommit()
    {
        const Path location = freshLibrary();
        PausedInCopy paused(location);
        std::unique_ptr<SqlitePhotoLibrary> &library = paused.library;

        auto first = std::make_shared<Completion>();
        library->saveLivePhoto(verifyPair(nextPair()), first->handler());
        paused.waitUntilPaused();

        std::atomic<bool> finished{false};
        std::thread quitting([&library, &finished] {
            library->finishSubmittedChanges();
            finished = true;
            library.reset();
        });
        QTest::qWait(200);
        QVERIFY(!finished);
        paused.resume();
        quitting.join();
        QVERIFY(finished);
        QCOMPARE(first->calls, 1);
        JIYU_VERIFY_SAVED(first);
        const LibraryCheck check = inspect(location);
        JIYU_VERIFY_INTACT(check);
        QCOMPARE(check.assets, 1);
    }
};

QTEST_GUILESS_MAIN(TestLibraryConcurrency)
#include "tst_photolibrary_concurrency.moc"
