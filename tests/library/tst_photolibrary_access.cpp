// The photo library, part of its suite (librarytest.h has the shared steps).
// Access: the access answer for folders the user may or may not
// write, and where the library is by default.

#include "librarytest.h"

// Registers PhotoAccess with Qt's meta-type system so it can serve as a QTest data column and be
// read back with QFETCH.
Q_DECLARE_METATYPE(jiyu::platform::PhotoAccess)

using namespace jiyu::librarytest;

// The fixture is set up once for the class and torn down after the last test. Each test takes its
// own folder from freshLibrary, so cases do not see each other's files.
class TestLibraryAccess final : public QObject, private LibraryFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setUpFixture(); }
    void cleanupTestCase() { tearDownFixture(); }

    // Each row names a layout that the test builds under a fresh base folder. Only the two rows
    // where a plain file blocks the path expect denied.
    void testAccessAnswersOnceOnWorker_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<PhotoAccess>("expected");
        QTest::newRow("missing folder is created") << QStringLiteral("missing") << PhotoAccess::granted;
        QTest::newRow("missing parents are created") << QStringLiteral("deep") << PhotoAccess::granted;
        QTest::newRow("existing folder") << QStringLiteral("existing") << PhotoAccess::granted;
        QTest::newRow("a file in its place") << QStringLiteral("file") << PhotoAccess::denied;
        QTest::newRow("a file in a parent's place") << QStringLiteral("file-parent") << PhotoAccess::denied;
    }

    void testAccessAnswersOnceOnWorker()
    {
        QFETCH(QString, setup);
        QFETCH(PhotoAccess, expected);
        // Only the base folder is created here. The library folder itself is still missing unless
        // a row creates it.
        const Path base = freshLibrary();
        std::filesystem::create_directory(base);
        Path location = base / "Library";
        // "deep" puts the library three levels below base, with none of them existing. A granted
        // answer therefore means every missing parent was created.
        if (setup == QLatin1String("deep"))
            location = base / "Pictures" / "more" / "Library";
        else if (setup == QLatin1String("existing"))
            std::filesystem::create_directory(location);
        else if (setup == QLatin1String("file"))
            QVERIFY(writeFile(location, "not a folder"));
        else if (setup == QLatin1String("file-parent")) {
            // A file named Pictures sits where a parent folder must go, so Library cannot be
            // created beneath it.
            QVERIFY(writeFile(base / "Pictures", "not a folder"));
            location = base / "Pictures" / "Library";
        }

        // askAccess records through these pointers how many answers arrived and whether they came
        // on a worker thread.
        int calls = 0;
        bool onWorker = false;
        {
            SqlitePhotoLibrary library(location);
            // The library lives only inside this block, so it is destroyed before the counts below
            // are checked.
            QCOMPARE(askAccess(library, &calls, &onWorker), expected);
        }
        // There must be exactly one answer, not one per attempt or none at all.
        QCOMPARE(calls, 1);
        QVERIFY(onWorker);
        // The folder exists after the question exactly when access was granted. In the file rows
        // the path must still not be a directory.
        QCOMPARE(std::filesystem::is_directory(location), expected == PhotoAccess::granted);
        // The blocking file keeps its contents; access checking never overwrote it.
        if (setup == QLatin1String("file"))
            QCOMPARE(readAll(location), QByteArray("not a folder"));
    }

    // A folder its owner cannot write. Root writes anything, so as root the
    // question is asked by a child process running as nobody.
    void testAccessDeniedForUnwritableFolder()
    {
        const Path base = freshLibrary();
        std::filesystem::create_directory(base);
        const Path locked = base / "locked";
        const Path open = base / "open";
        std::filesystem::create_directory(locked);
        std::filesystem::create_directory(open);
        // 0555 gives read and execute to everyone and write to no one, so even the owner cannot
        // write.
        QCOMPARE(::chmod(locked.c_str(), 0555), 0);
        QCOMPARE(::chmod(open.c_str(), 0777), 0);

        // This machine's bookkeeping: one state folder its user may write, one
        // it may not.
        const Path state = base / "state";
        // A state folder the user cannot write, used to show that a writable library alone is not
        // enough.
        const Path stateLocked = base / "state-locked";
        std::filesystem::create_directory(state);
        std::filesystem::create_directory(stateLocked);
        QCOMPARE(::chmod(state.c_str(), 0777), 0);
        QCOMPARE(::chmod(stateLocked.c_str(), 0555), 0);
        // Answers for one library location under one XDG_STATE_HOME. Without root, the environment
        // variable is set only around the in-process question and then restored. As root, a child
        // asks as nobody. The result is nullopt only if the child times out after 60 s or exits
        // nonzero.
        auto statusOf = [](const Path &location, const Path &stateHome) -> std::optional<PhotoAccess> {
            const QByteArray previous = qgetenv("XDG_STATE_HOME");
            if (::geteuid() != 0) {
                qputenv("XDG_STATE_HOME", QByteArray::fromStdString(stateHome.native()));
                PhotoAccess status = PhotoAccess::denied;
                {
                    SqlitePhotoLibrary library(location);
                    status = askAccess(library);
                }
                qputenv("XDG_STATE_HOME", previous);
                return status;
            }
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_STATE_HOME"), QFile::decodeName(stateHome.c_str()));
            child.setProcessEnvironment(environment);
            child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                        {QStringLiteral("auth"), QFile::decodeName(location.c_str()), QStringLiteral("--as-nobody")});
            if (!child.waitForFinished(60000) || child.exitCode() != 0)
                return std::nullopt;
            // mid(7) drops a seven-byte prefix from the child's single trimmed line. Any word
            // other than granted or restricted counts as denied.
            const QByteArray access = child.readAllStandardOutput().trimmed().mid(7);
            return access == "granted"   ? PhotoAccess::granted
                : access == "restricted" ? PhotoAccess::restricted
                                         : PhotoAccess::denied;
        };
        if (::geteuid() == 0) {
            // nobody must be able to reach the folders: open up our own
            // temporary folders, and leave everything above them alone.
            const Path top = toPath(temp_.path());
            // Walks from base up to the file-system root. Any folder that others cannot traverse
            // gets S_IXOTH added, but only inside the temporary folder; a closed folder above it
            // skips the test instead. For example, base inside temp_ gets opened, while a closed
            // /home does not.
            for (Path p = base;; p = p.parent_path()) {
                struct stat info {};
                QCOMPARE(::stat(p.c_str(), &info), 0);
                if (!(info.st_mode & S_IXOTH)) {
                    if (p != top && p.native().rfind(top.native(), 0) != 0)
                        QSKIP("user nobody cannot reach the temporary folder");
                    QCOMPARE(::chmod(p.c_str(), info.st_mode | S_IXOTH), 0);
                }
                // root_path is its own parent, so this is the only way out of the loop.
                if (p == p.root_path())
                    break;
            }
        }
        const std::optional<PhotoAccess> lockedStatus = statusOf(locked, state);
        const std::optional<PhotoAccess> openStatus = statusOf(open, state);
        // The open folder is checked before the locked one is judged, so a denied answer for the
        // locked folder is not just every question failing.
        QVERIFY(openStatus == PhotoAccess::granted);
        QVERIFY(lockedStatus == PhotoAccess::denied);
        // A library this user may write, but no bookkeeping for it on this
        // machine: no change could be recorded, so no access either.
        QVERIFY(statusOf(open, stateLocked) == PhotoAccess::denied);
        // Asking about the locked folder created nothing inside it.
        QVERIFY(std::filesystem::is_empty(locked));
    }

    // A library on a read-only file system: restricted, and a save fails
    // cleanly. Needs a mount, so it runs in a child with its own namespace.
    void testReadOnlyFileSystemIsRestricted()
    {
        // The mount needs its own namespace, so the child mounts this folder read-only. It then
        // asks about a missing and an existing library, and tries to save the photo and movie
        // there.
        const Path mountPoint = freshLibrary();
        std::filesystem::create_directory(mountPoint);
        QProcess child;
        child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                    {QStringLiteral("readonly"), QFile::decodeName(mountPoint.c_str()),
                     QFile::decodeName(photo_.c_str()), QFile::decodeName(movie_.c_str())});
        QVERIFY(child.waitForFinished(60000));
        // Exit code 77 is the child's signal that it could not mount, which skips the test rather
        // than failing it.
        if (child.exitCode() == 77)
            QSKIP("this process may not mount a read-only file system");
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QByteArray("missing restricted"));
        QCOMPARE(lines[1], QByteArray("existing restricted"));
        // The third line carries the save's error number, which must be EROFS.
        QCOMPARE(lines[2], QByteArray("save ") + QByteArray::number(EROFS));
        // The failed save left nothing behind on the read-only mount.
        QVERIFY(std::filesystem::is_empty(mountPoint));
    }

    // The not-writable answer through the seam, for the effective-id check
    // that root cannot fail, and the read-only flag.
    void testAccessMapsAccessErrors_data()
    {
        QTest::addColumn<int>("accessError");
        QTest::addColumn<bool>("readOnlyFlag");
        QTest::addColumn<PhotoAccess>("expected");
        // The rows trace the mapping: 0 with no flag gives granted, EACCES and EPERM give denied,
        // and either EROFS or the ST_RDONLY flag gives restricted.
        QTest::newRow("writable") << 0 << false << PhotoAccess::granted;
        QTest::newRow("EACCES") << EACCES << false << PhotoAccess::denied;
        QTest::newRow("EPERM") << EPERM << false << PhotoAccess::denied;
        QTest::newRow("EROFS") << EROFS << false << PhotoAccess::restricted;
        QTest::newRow("ST_RDONLY") << 0 << true << PhotoAccess::restricted;
    }

    void testAccessMapsAccessErrors()
    {
        // The writability check returns the row's error number unchanged. The file-system flags
        // come from the real query, with ST_RDONLY added when the row asks for it, and the real
        // error is returned.
        class AccessOps final : public LibraryFileOps {
        public:
            int accessError = 0;
            bool readOnly = false;
            int checkWritable(const std::filesystem::path &) override { return accessError; }
            int fileSystemFlags(const std::filesystem::path &path, unsigned long *flags) override
            {
                const int error = LibraryFileOps::fileSystemFlags(path, flags);
                if (readOnly)
                    *flags |= ST_RDONLY;
                return error;
            }
        };
        QFETCH(int, accessError);
        QFETCH(bool, readOnlyFlag);
        QFETCH(PhotoAccess, expected);
        auto ops = std::make_shared<AccessOps>();
        ops->accessError = accessError;
        ops->readOnly = readOnlyFlag;
        const Path location = freshLibrary();
        std::filesystem::create_directory(location);
        // The injected ops replace the library's file checks, and acceptAnyPair lets any pair
        // pass.
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        QCOMPARE(askAccess(library), expected);
    }

    // The library's place, for homes the environment gets wrong.
    void testDefaultLocationFollowsTheAccount_data()
    {
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QByteArray>("expectedPrefix");
        // The account's home comes from the password database, not from HOME. The "-" row expects
        // the library under that home.
        struct passwd *entry = ::getpwuid(::getuid());
        QVERIFY(entry && entry->pw_dir);
        QTest::newRow("HOME unset") << QByteArray("-") << QByteArray(entry->pw_dir) + '/';
        // Byte 0xE9 on its own is not valid UTF-8, so this HOME cannot be decoded as UTF-8. It
        // must still be used byte for byte.
        const QByteArray latin1 = QFile::encodeName(temp_.path()) + "/caf\xe9-home";
        QTest::newRow("HOME not UTF-8") << latin1 << latin1 + "/Pictures/";
    }

    void testDefaultLocationFollowsTheAccount()
    {
        QFETCH(QByteArray, home);
        QFETCH(QByteArray, expectedPrefix);
        QProcess child;
        child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                    {QStringLiteral("where"), home == "-" ? QStringLiteral("-") : QString::fromLatin1(home.toHex())});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        const QByteArray location = QByteArray::fromHex(child.readAllStandardOutput().trimmed());
        QVERIFY2(location.startsWith(expectedPrefix), location);
        QVERIFY2(location.endsWith("/" + QFile::encodeName(QStringLiteral("霁屿照片库"))), location);
        // An empty home would have produced a path starting at /Pictures.
        QVERIFY2(!location.startsWith("/Pictures"), location);
    }

    void testDefaultLocationIsUnderPictures()
    {
        const Path location = SqlitePhotoLibrary::defaultLocation();
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        QVERIFY(!pictures.isEmpty());
        // The parent is compared with the cleaned Pictures path, so a trailing slash or dot
        // segment in QStandardPaths does not cause a mismatch.
        QCOMPARE(QFile::decodeName(location.parent_path().c_str()), QDir::cleanPath(pictures));
        QCOMPARE(QFile::decodeName(location.filename().c_str()), QStringLiteral("霁屿照片库"));
    }
};

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(TestLibraryAccess)
#include "tst_photolibrary_access.moc"
