#include "posix/files.h"
#include "posix/sha256.h"
#include "posix/sharedlibrary.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;
using jiyu::posix::OpenedFile;

class TestPosixFiles final : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path root_;

private Q_SLOTS:
    void initTestCase()
    {
        root_ = dir_.path().toStdString();
        std::ofstream(root_ / "photo.jpg") << "bytes";
        std::ofstream(root_ / ".hidden") << "x";
        QCOMPARE(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
        QCOMPARE(::mkdir((root_ / "folder").c_str(), 0700), 0);
        QCOMPARE(::symlink("photo.jpg", (root_ / "link").c_str()), 0);
        std::ofstream(root_ / "caf\xff.jpg") << "not UTF-8";
    }

    // Qt cannot remove a name that is not UTF-8.
    void cleanupTestCase() { fs::remove_all(root_); }

    // Whatever sits at a name, opening returns at once: a FIFO with no
    // writer would otherwise block for ever.
    void testOpenRegularFileOnly_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("followLinks");
        QTest::addColumn<bool>("opens");
        QTest::newRow("regular file") << QByteArray("photo.jpg") << true << true;
        QTest::newRow("name not UTF-8") << QByteArray("caf\xff.jpg") << true << true;
        QTest::newRow("FIFO without writer") << QByteArray("pipe") << true << false;
        QTest::newRow("folder") << QByteArray("folder") << true << false;
        QTest::newRow("link followed") << QByteArray("link") << true << true;
        QTest::newRow("link refused") << QByteArray("link") << false << false;
        QTest::newRow("missing") << QByteArray("nothing") << true << false;
    }

    void testOpenRegularFileOnly()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, followLinks);
        QFETCH(bool, opens);
        const OpenedFile opened = jiyu::posix::openRegularFile(root_ / name.toStdString(), followLinks);
        QCOMPARE(opened.fd.valid(), opens);
        QCOMPARE(opened.error == 0, opens);
        if (opens) {
            QVERIFY(S_ISREG(opened.status.st_mode));
            char byte = 0;
            QCOMPARE(::pread(opened.fd.get(), &byte, 1, 0), ssize_t(1)); // blocking mode again, readable
        }
    }

    // Every entry but "." and "..", hidden ones included (what to skip is the
    // caller's rule), with the entry's own type, never a link's target's.
    void testWalkFolderListsEveryEntryWithItsOwnType()
    {
        std::map<std::string, mode_t> seen;
        const bool read =
            jiyu::posix::walkFolder(jiyu::posix::openFolder(root_), [&](std::string_view name, const auto &type) {
                seen[std::string(name)] = type().value_or(0);
            });
        QVERIFY(read);
        const std::map<std::string, mode_t> expected{{"photo.jpg", S_IFREG}, {".hidden", S_IFREG},
                                                     {"pipe", S_IFIFO},      {"folder", S_IFDIR},
                                                     {"link", S_IFLNK},      {"caf\xff.jpg", S_IFREG}};
        QVERIFY(seen == expected);
        QVERIFY(!jiyu::posix::walkFolder(jiyu::posix::openFolder(root_ / "photo.jpg"), [](auto, const auto &) {}));
        QVERIFY(!jiyu::posix::walkFolder(jiyu::posix::UniqueFd(), [](auto, const auto &) {}));
    }

    // A name through an open folder reaches the file inside it, however long
    // or odd the folder's own path.
    void testPathThroughAnOpenFolder()
    {
        const jiyu::posix::UniqueFd folder = jiyu::posix::openFolder(root_);
        QVERIFY(folder.valid());
        const OpenedFile opened = jiyu::posix::openRegularFile(jiyu::posix::pathThrough(folder.get(), "photo.jpg"));
        QVERIFY(opened.fd.valid());
        QCOMPARE(opened.status.st_size, off_t(5));
    }

    // The published test vectors, handed over whole and in uneven pieces.
    void testSha256_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("empty") << QByteArray()
                               << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                    << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        QTest::newRow("a million a") << QByteArray(1000000, 'a')
                                     << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }

    void testSha256()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, digest);
        const auto hex = [](const std::optional<jiyu::posix::Sha256Digest> &d) {
            return d ? QByteArray(reinterpret_cast<const char *>(d->data()), qsizetype(d->size())).toHex()
                     : QByteArray();
        };
        QCOMPARE(hex(jiyu::posix::Sha256::of(bytes.constData(), std::size_t(bytes.size()))), digest);

        jiyu::posix::Sha256 pieces;
        for (qsizetype at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1)
            QVERIFY(pieces.update(bytes.constData() + at, std::size_t(std::min(step, bytes.size() - at))));
        QCOMPARE(hex(pieces.finish()), digest);
        // Taken once: a second digest, or bytes after it, would describe nothing.
        QVERIFY(!pieces.finish());
        QVERIFY(!pieces.update("x", 1));
    }

    // A library by its soname gives its functions; a missing library or
    // function is a plain answer with the loader's reason, never a crash.
    void testSharedLibraryByName()
    {
        const jiyu::posix::SharedLibrary libc("libc.so.6");
        QVERIFY(libc.loaded());
        decltype(&std::strlen) length = nullptr;
        QVERIFY(libc.resolve(length, "strlen"));
        QCOMPARE(length("jiyu"), std::size_t(4));
        QVERIFY(!libc.resolve(length, "jiyu_no_such_function"));
        QVERIFY(length == nullptr);
        QVERIFY(!jiyu::posix::SharedLibrary::lastError().empty());

        const jiyu::posix::SharedLibrary absent("libjiyu-absent.so.0");
        QVERIFY(!absent.loaded());
        QVERIFY(jiyu::posix::SharedLibrary::lastError().find("libjiyu-absent.so.0") != std::string::npos);
        QVERIFY(!absent.resolve(length, "strlen"));
    }
};

QTEST_APPLESS_MAIN(TestPosixFiles)
#include "tst_posixfiles.moc"
