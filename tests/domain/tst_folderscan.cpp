/*
 * Tests the live-pair folder scan by comparing it with a plain nested walk, the oracle, on
 * hand-written listings, random listings and random real folders. It also checks file-name
 * splitting, UTF-8 validation, recovery of a chosen folder's real bytes, and the chooser's start
 * folder. Listings reach the scan in one of two ways: from disk, built by populate inside a
 * TempFolder, or from WrittenListing, which feeds an in-memory entry list in order and can mark an
 * entry's type as unreadable or not a file. The oracle reads disk folders through std::filesystem
 * in oracleListing. It keeps regular non-hidden files, picks photos by extension and pairs each
 * with the first movie of equal stem. It reports found only when exactly one pair exists.
 */
#include "domain/folderscan.h"
#include "ui/dialogfoldersheet.h"

#include <QDir>
#include <QFile>

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using jiyu::domain::FolderListing;
using jiyu::domain::FolderScanResult;
using Outcome = jiyu::domain::FolderScanResult::Outcome;
namespace fs = std::filesystem;

// Registers Outcome as a metatype so it can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(FolderScanResult::Outcome)

namespace {

// One entry of a listing. isRegularFile is empty when the entry's type
// could not be read.
struct FolderEntry final {
    fs::path path;
    std::optional<bool> isRegularFile;
};

// A listing written by the test, handed to the scan as the file system's
// would be: every name, hidden ones included, in the order given.
class WrittenListing final : public FolderListing {
public:
    // Keeps a reference to the caller's vector, so that vector must outlive this listing. The
    // tests pass the listing as a temporary argument to a single findLivePair call.
    explicit WrittenListing(const std::vector<FolderEntry> &entries) : entries_(entries) {}
    // Ignores the folder argument and always reports the listing as read. It visits entries in
    // stored order, passing the bare file name and a callback that returns the stored type, which
    // may be empty.
    bool list(const fs::path &, const Visit &visit) const override
    {
        for (const FolderEntry &entry : entries_) {
            const std::string name = entry.path.filename().native();
            visit(name, [&entry] { return entry.isRegularFile; });
        }
        return true;
    }

private:
    const std::vector<FolderEntry> &entries_;
};

// The plain nested walk: every photo against the whole file list, in listing
// order. The scan must agree with it on every listing.
struct OracleName {
    // Raw bytes of the name. They are the only thing compared when either side is not valid UTF-8.
    QByteArray bytes;
    bool valid;
    // NFC form of the name. It is filled only for valid UTF-8 and left empty otherwise.
    QString text;
};

// Validates with the scan's own isValidUtf8 and normalizes to NFC. For example, nfcE and nfdE both
// decode to the same precomposed text.
OracleName decode(const std::string &bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    const bool valid = jiyu::domain::isValidUtf8(bytes);
    return {raw, valid, valid ? QString::fromUtf8(raw).normalized(QString::NormalizationForm_C) : QString()};
}

// Text comparison is used only when both names are valid. If either is invalid, bytes decide. So
// "\xff" and "\xef\xbf\xbd" differ, even though the second is the replacement character that a
// lossy decode of the first would produce.
bool canonicallyEqual(const OracleName &a, const OracleName &b)
{
    if (a.valid && b.valid)
        return a.text == b.text;
    return a.bytes == b.bytes;
}

// filesystem::path gives "A.jpg" the extension ".jpg", "jpg" and ".jpg" no extension, and "A." the
// extension ".". The last becomes an empty string after the dot is dropped and matches nothing.
bool extensionIs(const fs::path &file, const char *wanted)
{
    std::string ext = file.filename().extension().native();
    if (ext.empty())
        return false;
    ext.erase(0, 1);
    const OracleName name = decode(ext);
    // Lowercases and then re-normalizes, so "JPG" and "JPEG" match. An extension that is not
    // UTF-8, such as "jp\xff", never matches.
    return name.valid && name.text.toLower().normalized(QString::NormalizationForm_C) == QLatin1String(wanted);
}

OracleName stemOf(const fs::path &file)
{
    return decode(file.filename().stem().native());
}

// Every candidate photo is checked against the whole file list. A photo takes at most one movie,
// but two photos may take the same movie. That is how "A.jpg" and "A.jpeg" with one "A.mov" make
// two pairs and no result.
FolderScanResult oracle(const std::vector<FolderEntry> &listing)
{
    std::vector<fs::path> files;
    for (const FolderEntry &entry : listing) {
        // Drops entries whose type is unknown or not a regular file, and names starting with a
        // dot. front() needs a non-empty name, which every listing here provides.
        if (entry.isRegularFile.has_value() && *entry.isRegularFile && entry.path.filename().native().front() != '.')
            files.push_back(entry.path);
    }
    std::vector<fs::path> photos;
    for (const fs::path &file : files) {
        if (extensionIs(file, "jpg") || extensionIs(file, "jpeg"))
            photos.push_back(file);
    }
    std::vector<jiyu::platform::LivePair> pairs;
    for (const fs::path &photo : photos) {
        for (const fs::path &file : files) {
            if (extensionIs(file, "mov") && canonicallyEqual(stemOf(file), stemOf(photo))) {
                pairs.push_back({photo, file});
                // Only the first matching movie in listing order counts. With "a.jpg", "a.mov",
                // "a.MOV" the pair is a.jpg with a.mov.
                break;
            }
        }
    }
    // Zero pairs and two or more pairs both give noUniquePair.
    if (pairs.size() == 1)
        return FolderScanResult::found(pairs.front());
    return FolderScanResult::noUniquePair();
}

// Lists like the platform does but through std::filesystem, so the oracle does
// not share the scan's own listing code.
std::optional<std::vector<FolderEntry>> oracleListing(const fs::path &folder)
{
    // A folder that cannot be opened makes the whole listing nullopt, and the callers fail their
    // QVERIFY on that.
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return std::nullopt;
    std::vector<FolderEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return std::nullopt;
        const std::string name = it->path().filename().native();
        // Hidden names are skipped here as well as in the oracle, so both filters agree whichever
        // listing is used.
        if (name.front() == '.')
            continue;
        std::error_code statusError;
        // symlink_status reports a link as a link, so a link to a regular file is not counted as a
        // file. This matches the scan's treatment in the "symlink named like" rows.
        const fs::file_status status = it->symlink_status(statusError);
        // A failed status read leaves the type empty, the same as the "?" entries in
        // testListingRules.
        entries.push_back({folder / name, statusError ? std::optional<bool>() : fs::is_regular_file(status)});
    }
    return entries;
}

const std::string nfcE = "caf\xC3\xA9";  // café, precomposed
const std::string nfdE = "cafe\xCC\x81"; // café, e + combining acute

// A folder description: plain names are regular files; "dir:x" a folder;
// "link:x" a symbolic link to a regular file; "fifo:x" a named pipe;
// "sub/x" a file inside the folder sub.
void populate(const fs::path &root, const QByteArrayList &entries)
{
    // Recipes are applied in order. A "sub/x" file creates sub itself, so "dir:sub" is not needed
    // first.
    for (const QByteArray &recipe : entries) {
        const std::string s = recipe.toStdString();
        if (s.rfind("dir:", 0) == 0) {
            fs::create_directories(root / s.substr(4));
        } else if (s.rfind("link:", 0) == 0) {
            // Every link points to the same target. It is rewritten for each link, and its .bin
            // extension keeps it out of any pair.
            std::ofstream(root / "link-target.bin") << "x";
            fs::create_symlink(root / "link-target.bin", root / s.substr(5));
        } else if (s.rfind("fifo:", 0) == 0) {
            // On a failed mkfifo, QVERIFY records the failure and returns from populate, skipping
            // the remaining recipes.
            QVERIFY(::mkfifo((root / s.substr(5)).c_str(), 0600) == 0);
        } else {
            const fs::path file = root / s;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "x";
        }
    }
}

// With no argument it gives an empty array, which the data tables use for "no photo" and "no
// movie".
QByteArray b(const std::string &s = {})
{
    return QByteArray::fromStdString(s);
}

// A temporary folder removed byte-exactly: QTemporaryDir can't remove names
// that are not UTF-8.
class TempFolder final {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "jiyu-scan-XXXXXX").native();
        // mkdtemp fills in the X characters in place. On failure path_ stays empty and isValid()
        // is false.
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        // The error code keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    // Copying is forbidden so that each folder is removed by exactly one owner.
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    bool isValid() const { return !path_.empty(); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

} // namespace

class TestFolderScan final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testFolderOnDisk_data()
    {
        QTest::addColumn<QByteArrayList>("entries");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QByteArray>("photo");
        QTest::addColumn<QByteArray>("movie");

        // The photo and movie columns hold the expected names as raw bytes, and are empty when no
        // pair is expected.
        const auto found = Outcome::found;
        const auto none = Outcome::noUniquePair;
        QTest::newRow("plain pair") << QByteArrayList{"A.jpg", "A.mov"} << found << b("A.jpg") << b("A.mov");
        QTest::newRow("photo extension case") << QByteArrayList{"A.JPG", "A.mov"} << found << b("A.JPG") << b("A.mov");
        QTest::newRow("jpeg and MOV") << QByteArrayList{"A.jpeg", "A.MOV"} << found << b("A.jpeg") << b("A.MOV");
        QTest::newRow("other files beside the pair")
            << QByteArrayList{"A.jpg", "A.mov", "notes.txt", "dir:sub", "B.jpg"} << found << b("A.jpg") << b("A.mov");
        QTest::newRow("movie without photo")
            << QByteArrayList{"A.jpg", "A.mov", "B.mov"} << found << b("A.jpg") << b("A.mov");
        QTest::newRow("jpg and jpeg take one movie")
            << QByteArrayList{"A.jpg", "A.jpeg", "A.mov"} << none << b() << b();
        QTest::newRow("two pairs") << QByteArrayList{"A.jpg", "A.mov", "B.jpg", "B.mov"} << none << b() << b();
        QTest::newRow("stems differ") << QByteArrayList{"A.jpg", "B.mov"} << none << b() << b();
        QTest::newRow("stems differ in case") << QByteArrayList{"A.jpg", "a.mov"} << none << b() << b();
        QTest::newRow("heic is no photo") << QByteArrayList{"A.heic", "A.mov"} << none << b() << b();
        QTest::newRow("mp4 is no movie") << QByteArrayList{"A.jpg", "A.mp4"} << none << b() << b();
        QTest::newRow("folder named like the movie") << QByteArrayList{"A.jpg", "dir:A.mov"} << none << b() << b();
        QTest::newRow("symlink named like the movie") << QByteArrayList{"A.jpg", "link:A.mov"} << none << b() << b();
        QTest::newRow("symlink named like the photo") << QByteArrayList{"link:A.jpg", "A.mov"} << none << b() << b();
        QTest::newRow("fifo named like the movie") << QByteArrayList{"A.jpg", "fifo:A.mov"} << none << b() << b();
        QTest::newRow("hidden pair") << QByteArrayList{".A.jpg", ".A.mov"} << none << b() << b();
        QTest::newRow("pair in a subfolder") << QByteArrayList{"sub/A.jpg", "sub/A.mov"} << none << b() << b();
        QTest::newRow("empty folder") << QByteArrayList{} << none << b() << b();
        QTest::newRow("dotted stem") << QByteArrayList{"clip.final.jpg", "clip.final.mov"} << found
                                     << b("clip.final.jpg") << b("clip.final.mov");
        QTest::newRow("stem clip vs clip.final") << QByteArrayList{"clip.jpg", "clip.final.mov"} << none << b() << b();
        QTest::newRow("stem A vs A.jpg") << QByteArrayList{"A.jpg", "A.jpg.mov"} << none << b() << b();
        QTest::newRow("name jpg without dot") << QByteArrayList{"jpg", "jpg.mov"} << none << b() << b();
        // These pair even though their bytes differ, because both stems are valid UTF-8 and equal
        // after NFC.
        QTest::newRow("NFC photo, NFD movie")
            << QByteArrayList{b(nfcE + ".jpg"), b(nfdE + ".mov")} << found << b(nfcE + ".jpg") << b(nfdE + ".mov");
        QTest::newRow("photo case twins") << QByteArrayList{"a.jpg", "a.JPG", "a.mov"} << none << b() << b();
        // Stems compare case-sensitively, so "A.jpg" does not pair with "a.mov". Only a.jpg pairs,
        // which leaves exactly one pair.
        QTest::newRow("stem case twins") << QByteArrayList{"A.jpg", "a.jpg", "a.mov"} << found << b("a.jpg")
                                         << b("a.mov");
        // Invalid stems are compared byte for byte, so an identical invalid stem still pairs.
        QTest::newRow("non-UTF-8 stem pairs with itself")
            << QByteArrayList{"\xff\xfe.jpg", "\xff\xfe.mov"} << found << b("\xff\xfe.jpg") << b("\xff\xfe.mov");
        QTest::newRow("non-UTF-8 stems differ") << QByteArrayList{"\xff.jpg", "\xfe.mov"} << none << b() << b();
        QTest::newRow("non-UTF-8 vs replacement char")
            << QByteArrayList{"\xff.jpg", "\xef\xbf\xbd.mov"} << none << b() << b();
        QTest::newRow("non-UTF-8 extension") << QByteArrayList{"A.jp\xff", "A.mov"} << none << b() << b();
    }

    void testFolderOnDisk()
    {
        QFETCH(QByteArrayList, entries);
        QFETCH(Outcome, outcome);
        QFETCH(QByteArray, photo);
        QFETCH(QByteArray, movie);

        TempFolder dir;
        QVERIFY(dir.isValid());
        const fs::path root = dir.path();
        // Any failure inside populate has already been recorded. The scan still runs on whatever
        // was created.
        populate(root, entries);

        const FolderScanResult result = jiyu::domain::findLivePair(root);
        QCOMPARE(result.outcome, outcome);
        QCOMPARE(result.pair.has_value(), outcome == Outcome::found);
        // Checks the exact bytes rather than QString paths, so non-UTF-8 and NFD names cannot be
        // hidden by conversion.
        if (result.pair) {
            // Exactly the listing's paths: folder plus the name's own bytes.
            QCOMPARE(QByteArray::fromStdString(result.pair->photo.native()),
                     QByteArray::fromStdString((root / photo.toStdString()).native()));
            QCOMPARE(QByteArray::fromStdString(result.pair->movie.native()),
                     QByteArray::fromStdString((root / movie.toStdString()).native()));
        }
        // The oracle gets its own std::filesystem listing, so it never shares the scan's listing
        // code.
        const auto listing = oracleListing(root);
        QVERIFY(listing);
        QCOMPARE(oracle(*listing), result);
    }

    void testUnreadableFolder()
    {
        TempFolder dir;
        QVERIFY(dir.isValid());
        const fs::path root = dir.path();

        const fs::path removed = root / "gone";
        fs::create_directory(removed);
        populate(removed, {"A.jpg", "A.mov"});
        // Only the path is left, now pointing at nothing, so a folder that existed and vanished
        // must read as unreadable.
        fs::remove_all(removed);
        QCOMPARE(jiyu::domain::findLivePair(removed).outcome, Outcome::unreadable);

        const fs::path file = root / "A.jpg";
        std::ofstream(file) << "x";
        // A regular file given as the folder cannot be listed and must give unreadable, not an
        // empty result.
        QCOMPARE(jiyu::domain::findLivePair(file).outcome, Outcome::unreadable);

        QCOMPARE(jiyu::domain::findLivePair(root / "never" / "there").outcome, Outcome::unreadable);

        // Root ignores permission bits, so the closed-folder case could list its contents. It runs
        // only for other users.
        if (::geteuid() != 0) {
            const fs::path closed = root / "closed";
            fs::create_directory(closed);
            populate(closed, {"A.jpg", "A.mov"});
            fs::permissions(closed, fs::perms::none);
            const auto outcome = jiyu::domain::findLivePair(closed).outcome;
            // Access is restored before the comparison, because a failing QCOMPARE returns at once
            // and TempFolder could not then remove the folder's contents.
            fs::permissions(closed, fs::perms::owner_all);
            QCOMPARE(outcome, Outcome::unreadable);
        }
    }

    // Listings whose order or entry types a real folder can't be made to give.
    void testListingRules_data()
    {
        QTest::addColumn<QByteArrayList>("names"); // "?" prefix: type unreadable; "!" prefix: not a file
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QByteArray>("photo");
        QTest::addColumn<QByteArray>("movie");

        QTest::newRow("first listed movie wins")
            << QByteArrayList{"a.jpg", "a.mov", "a.MOV"} << Outcome::found << b("a.jpg") << b("a.mov");
        QTest::newRow("first listed movie wins, reversed")
            << QByteArrayList{"a.MOV", "a.jpg", "a.mov"} << Outcome::found << b("a.jpg") << b("a.MOV");
        QTest::newRow("first of NFC and NFD movies")
            << QByteArrayList{b(nfcE + ".jpg"), b(nfdE + ".mov"), b(nfcE + ".mov")} << Outcome::found
            << b(nfcE + ".jpg") << b(nfdE + ".mov");
        QTest::newRow("entry whose type can't be read")
            << QByteArrayList{"A.jpg", "A.mov", "B.jpg", "?B.mov"} << Outcome::found << b("A.jpg") << b("A.mov");
        QTest::newRow("movie listed before its photo")
            << QByteArrayList{"A.mov", "x.txt", "A.jpg"} << Outcome::found << b("A.jpg") << b("A.mov");
        QTest::newRow("hidden movie listed first skipped")
            << QByteArrayList{".A.mov", "A.jpg", "A.MOV"} << Outcome::found << b("A.jpg") << b("A.MOV");
        QTest::newRow("non-file movie skipped for a later one")
            << QByteArrayList{"A.jpg", "!A.mov", "A.MOV"} << Outcome::found << b("A.jpg") << b("A.MOV");
    }

    void testListingRules()
    {
        QFETCH(QByteArrayList, names);
        QFETCH(Outcome, outcome);
        QFETCH(QByteArray, photo);
        QFETCH(QByteArray, movie);

        std::vector<FolderEntry> listing;
        // Taken by value so the prefix can be removed from the copy.
        for (QByteArray name : names) {
            std::optional<bool> regular = true;
            if (name.startsWith('?'))
                regular.reset(), name.remove(0, 1);
            else if (name.startsWith('!'))
                regular = false, name.remove(0, 1);
            // Paths under "/f" are never touched on disk, since WrittenListing supplies every
            // entry.
            listing.push_back({fs::path("/f") / name.toStdString(), regular});
        }
        const FolderScanResult result = jiyu::domain::findLivePair("/f", WrittenListing(listing));
        QCOMPARE(result.outcome, outcome);
        if (outcome == Outcome::found) {
            QCOMPARE(result.pair->photo, fs::path("/f") / photo.toStdString());
            QCOMPARE(result.pair->movie, fs::path("/f") / movie.toStdString());
        }
        // Every hand-written listing must also agree with the oracle, not just with the expected
        // row.
        QCOMPARE(oracle(listing), result);
    }

    // The indexed scan against the nested walk on many random listings.
    void testAgreesWithNestedWalkOnRandomListings()
    {
        // Mostly names that can pair, so that both outcomes come up often.
        const std::vector<std::string> commonStems{"A", "a", nfcE, nfdE, "\xff"};
        // The rare stems include the empty stem, a name that already ends in ".jpg", and a valid
        // UTF-8 character that is not ASCII. These give hidden names, doubled extensions and case
        // folding outside ASCII.
        const std::vector<std::string> rareStems{
            "B", "IMG_0001", "clip.final", "clip", "\xef\xbf\xbd", "\xef\xbc\xa1" /* fullwidth A */, "A.jpg", ""};
        const std::vector<std::string> commonExtensions{".jpg", ".JPG", ".jpeg", ".mov", ".MOV"};
        const std::vector<std::string> rareExtensions{".Jpg", ".JPEG", ".Mov", ".mp4",    ".heic",
                                                      ".txt", "",      ".",    ".jp\xff", ".mov.txt"};
        const auto pick = [](QRandomGenerator &random, const std::vector<std::string> &common,
                             const std::vector<std::string> &rare) {
            // bounded(5) is nonzero four times in five, so common parts are chosen with
            // probability 4/5.
            return random.bounded(5) ? common[random.bounded(int(common.size()))]
                                     : rare[random.bounded(int(rare.size()))];
        };
        // The fixed seed makes every round, and any failing round number, repeatable.
        QRandomGenerator random(20261216);
        int found = 0;
        for (int round = 0; round < 20000; ++round) {
            std::vector<FolderEntry> listing;
            // Between 0 and 8 entries, so empty listings come up too.
            const int size = int(random.bounded(9));
            for (int i = 0; i < size; ++i) {
                std::string name =
                    pick(random, commonStems, rareStems) + pick(random, commonExtensions, rareExtensions);
                // An empty stem plus an empty extension would give an empty name, which the
                // oracle's front() and a path filename both need to avoid.
                if (name.empty())
                    name = "x";
                const int type = int(random.bounded(10));
                // 0 means an unknown type (1 in 10), 1 or 2 means not a file (2 in 10), and 3 to 9
                // means a regular file (7 in 10).
                const std::optional<bool> regular = type == 0 ? std::nullopt : std::optional<bool>(type > 2);
                listing.push_back({fs::path("/folder") / name, regular});
            }
            const FolderScanResult expected = oracle(listing);
            const FolderScanResult actual = jiyu::domain::findLivePair("/folder", WrittenListing(listing));
            if (!(expected == actual)) {
                QString dump;
                for (const FolderEntry &e : listing)
                    dump += QString::fromUtf8(QByteArray::fromStdString(e.path.filename().native()).toPercentEncoding())
                        + QLatin1Char(' ');
                QFAIL(qPrintable(QStringLiteral("round %1 disagrees on: %2").arg(round).arg(dump)));
            }
            // The bool adds 1 for found and 0 otherwise.
            found += actual.outcome == Outcome::found;
        }
        // The generator must reach both outcomes often, or the comparison proves little.
        QVERIFY(found > 1000);
        // Between 5% and 95% of the 20000 rounds must be found.
        QVERIFY(found < 19000);
    }

    // Random real folders: hidden names, subfolders, links and case twins on disk.
    void testAgreesWithNestedWalkOnRandomFolders()
    {
        // Each pool entry sits in the folder with probability 1/3 in every round, so the entries
        // combine in many ways, including case twins and NFC/NFD neighbours.
        const QByteArrayList pool{"A.jpg",    "A.JPG",      "A.jpeg",         "A.mov",          "A.MOV",
                                  "a.mov",    "a.jpg",      "B.jpg",          "B.mov",          ".A.jpg",
                                  ".A.mov",   "D.jpg",      "dir:D.mov",      "dir:sub",        "sub/B.jpg",
                                  "C.jpg",    "link:C.mov", b(nfcE + ".jpg"), b(nfdE + ".mov"), b(nfcE + ".MOV"),
                                  "\xff.jpg", "\xff.mov",   "notes.txt",      "clip.final.mov", "clip.final.jpg"};
        QRandomGenerator random(7);
        for (int round = 0; round < 300; ++round) {
            TempFolder dir;
            QVERIFY(dir.isValid());
            const fs::path root = dir.path();
            QByteArrayList entries;
            for (const QByteArray &candidate : pool) {
                if (random.bounded(3) == 0)
                    entries << candidate;
            }
            populate(root, entries);
            const auto listing = oracleListing(root);
            QVERIFY(listing);
            // A fresh TempFolder per round means no entries carry over from the previous round.
            QCOMPARE(jiyu::domain::findLivePair(root), oracle(*listing));
        }
    }

    void testSplitFileName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("stem");
        QTest::addColumn<QByteArray>("extension");
        QTest::newRow("plain") << b("A.jpg") << b("A") << b("jpg");
        QTest::newRow("two dots") << b("clip.final.jpg") << b("clip.final") << b("jpg");
        QTest::newRow("no dot") << b("jpg") << b("jpg") << b("");
        // A trailing dot yields an empty extension, unlike filesystem::path, which would give ".".
        QTest::newRow("trailing dot") << b("A.") << b("A") << b("");
        QTest::newRow("leading dot only") << b(".jpg") << b(".jpg") << b("");
    }

    void testSplitFileName()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, stem);
        QFETCH(QByteArray, extension);
        const std::string bytes = name.toStdString();
        // parts holds views into bytes, which stays alive until after the comparisons.
        const auto parts = jiyu::domain::splitFileName(bytes);
        QCOMPARE(QByteArray(parts.stem.data(), qsizetype(parts.stem.size())), stem);
        QCOMPARE(QByteArray(parts.extension.data(), qsizetype(parts.extension.size())), extension);
    }

    void testUtf8Validation_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << b("abc") << true;
        QTest::newRow("two-byte") << b("\xC3\xA9") << true;
        QTest::newRow("four-byte") << b("\xF0\x9F\x98\x80") << true;
        QTest::newRow("lone continuation") << b("\x80") << false;
        // Overlong, surrogate, above-range and truncated sequences must all be rejected, not only
        // stray continuation bytes.
        QTest::newRow("overlong slash") << b("\xC0\xAF") << false;
        QTest::newRow("surrogate") << b("\xED\xA0\x80") << false;
        QTest::newRow("above U+10FFFF") << b("\xF4\x90\x80\x80") << false;
        QTest::newRow("truncated") << b("\xE6\x97") << false;
    }

    void testUtf8Validation()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(jiyu::domain::isValidUtf8(bytes.toStdString()), valid);
    }

    // A chooser hands the folder back as text, where a name that is not UTF-8
    // has become U+FFFD; the scan must still open the folder with its real
    // bytes.
    void testChosenFolderKeepsItsRealBytes_data()
    {
        QTest::addColumn<QByteArrayList>("folders"); // made under a temporary root
        QTest::addColumn<QString>("chosen");         // as the chooser gives it, under the root
        QTest::addColumn<QByteArray>("expected");    // empty: no folder
        const QString replaced = QStringLiteral("caf\uFFFD");
        QTest::newRow("UTF-8 name") << QByteArrayList{"照片"} << QStringLiteral("照片") << QByteArray("照片");
        QTest::newRow("Latin-1 name") << QByteArrayList{"caf\xe9"} << replaced << QByteArray("caf\xe9");
        QTest::newRow("inside a Latin-1 folder") << QByteArrayList{"caf\xe9", "caf\xe9/live"}
                                                 << replaced + QStringLiteral("/live") << QByteArray("caf\xe9/live");
        // An actual U+FFFD name matches the chosen text exactly and is preferred over the Latin-1
        // folder that only reads the same.
        QTest::newRow("real U+FFFD in a UTF-8 name")
            << QByteArrayList{"caf\xef\xbf\xbd", "caf\xe9"} << replaced << QByteArray("caf\xef\xbf\xbd");
        // Two byte names that both read as the replaced text are ambiguous, so no path is
        // returned.
        QTest::newRow("two names read the same") << QByteArrayList{"caf\xe9", "caf\xe8"} << replaced << QByteArray();
        QTest::newRow("missing") << QByteArrayList{} << replaced << QByteArray();
    }

    void testChosenFolderKeepsItsRealBytes()
    {
        QFETCH(QByteArrayList, folders);
        QFETCH(QString, chosen);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const std::string root = QFile::encodeName(dir.path()).toStdString();
        // Qt cannot remove names that are not UTF-8; the standard library can.
        struct RemoveAll {
            std::string root;
            // Declared after dir, so this destructor runs first and removes the non-UTF-8 names
            // before QTemporaryDir tries to remove the root.
            ~RemoveAll()
            {
                std::error_code ignored;
                fs::remove_all(root, ignored);
            }
        } removeAll{root};
        for (const QByteArray &folder : folders)
            QVERIFY(::mkdir((root + '/' + folder.toStdString()).c_str(), 0700) == 0);
        // Only the folder expected to be found gets a pair. A scan through the returned path
        // therefore proves it opens the real bytes.
        if (!expected.isEmpty()) {
            for (const char *name : {"/IMG_1.JPG", "/IMG_1.MOV"})
                std::ofstream(root + '/' + expected.toStdString() + name) << "x";
        }

        // The chosen text is built from dir.path() as Qt reports it. The expected path is built
        // from its encoded bytes.
        const auto path = jiyu::ui::chosenFolderPath(dir.path() + QLatin1Char('/') + chosen);
        if (expected.isEmpty()) {
            QVERIFY(!path);
            return;
        }
        QVERIFY(path);
        QCOMPARE(path->native(), root + '/' + expected.toStdString());
        const FolderScanResult scan = jiyu::domain::findLivePair(*path);
        QCOMPARE(scan.outcome, FolderScanResult::Outcome::found);
        QCOMPARE(scan.pair->photo.native(), root + '/' + expected.toStdString() + "/IMG_1.JPG");
    }

    // The chooser opens in the download folder the user's XDG settings name,
    // and at home when that folder is missing.
    void testChooserStartsInDownloads()
    {
        QTemporaryDir home;
        // Saved so that the rest of the suite runs with the user's real settings afterwards.
        const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".config")));
        QFile dirs(home.path() + QStringLiteral("/.config/user-dirs.dirs"));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        // The value uses $HOME, so it resolves inside the temporary home set just above.
        dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/\xe4\xb8\x8b\xe8\xbd\xbd\"\n");
        dirs.close();

        const QString downloads = home.path() + QStringLiteral("/下载");
        // The folder is named in the settings but does not exist yet, so the chooser falls back to
        // home.
        QCOMPARE(jiyu::ui::folderSheetStartFolder(), home.path()); // named, but not there
        QVERIFY(QDir().mkpath(downloads));
        QCOMPARE(jiyu::ui::folderSheetStartFolder(), downloads);

        // An empty saved XDG_CONFIG_HOME is treated as unset, and so is removed rather than set to
        // an empty value.
        qputenv("HOME", oldHome);
        if (oldConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    }
};

// Runs without a Q*Application object. None of these tests starts an event loop or shows a widget.
QTEST_APPLESS_MAIN(TestFolderScan)
#include "tst_folderscan.moc"
