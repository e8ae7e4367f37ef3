/*
 * Tests the Kelvane controller by driving its buttons, sheets and platform answers through
 * FakePlatform doubles, then reading its widgets and state back through KelvaneProbe. A flow runs
 * from a choose press, to a folder sheet, a scan and a verification request, then to an answer
 * applied later on the GUI thread, and from a save press to an access answer, a library save and
 * its outcome. Harness builds a launched controller with ready-made folders, and Snapshot compares
 * everything visible in one check. The last group of tests uses the real SqlitePhotoLibrary, whose
 * bookkeeping initTestCase points at a temporary folder before any test runs.
 */
#include "support/doubles.h"
#include "support/kelvaneprobe.h"
#include "support/verifiedpair.h"

#include "library/sqlitephotolibrary.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <future>
#include <thread>

using jiyu::controller::Kelvane;
using jiyu::controller::KelvaneProbe;
using jiyu::domain::StatusMessage;
using jiyu::domain::statusText;
using jiyu::testing::FakePlatform;
using jiyu::testing::makeLivePhoto;
// Registers PhotoAccess with the meta-type system so that QTest::addColumn and QFETCH can keep it
// in data-driven rows, as testSaveOutcomes and testLibraryAccessFromTheFolder do.
Q_DECLARE_METATYPE(jiyu::platform::PhotoAccess)
using jiyu::testing::RecordingLivePhotoView;
namespace fs = std::filesystem;
namespace platform = jiyu::platform;

namespace {

// A controller after launch with its doubles, and folders to choose.
struct Harness {
    // Services handed to the controller; tests read what it recorded (sheets opened, verification
    // requests and cancels, access requests, saves, notices) and answer on its behalf.
    FakePlatform fakes;
    // Held by pointer so the destructor can drain queued events first and then destroy the
    // controller at a chosen point.
    std::unique_ptr<Kelvane> controller;
    // Root for the folders below; it is removed with the Harness, so paths built from it are only
    // valid inside one test.
    QTemporaryDir dir;
    // pairA and pairB each hold one jpg/mov pair with a shared stem (A or B); empty holds no
    // files.
    fs::path pairA, pairB, empty;

    Harness()
    {
        controller = std::make_unique<Kelvane>(fakes.services());
        // Launch is what wires the buttons and creates the window: testConstructionBeforeLaunch
        // shows that before it a click opens no sheet.
        controller->applicationDidFinishLaunching();
        const fs::path root = dir.path().toStdString();
        pairA = makeFolder(root / "a", {"A.jpg", "A.mov"});
        pairB = makeFolder(root / "b", {"B.jpg", "B.mov"});
        empty = makeFolder(root / "empty", {});
    }
    ~Harness()
    {
        // Steps still queued for this controller must not outlive it.
        QCoreApplication::processEvents();
        // The reset comes after the drain, so steps queued for this controller run while it still
        // exists; it is then destroyed before any member, including the fakes its services came
        // from.
        controller.reset();
    }

    // Static so tests without a Harness can build their own folders. create_directories makes
    // missing parents and accepts an existing folder; each name becomes a one-byte file holding
    // "x", and an empty list leaves an empty folder.
    static fs::path makeFolder(const fs::path &folder, std::initializer_list<const char *> names)
    {
        // Making the folder first means an empty list still yields an existing, readable folder,
        // which is how "empty" reaches pairNotUnique rather than folderUnreadable.
        fs::create_directories(folder);
        for (const char *name : names)
            std::ofstream(folder / name) << "x";
        return folder;
    }

    Kelvane &k() { return *controller; }
    QString text() const { return KelvaneProbe::message(*controller)->text(); }
    bool saveEnabled() const { return KelvaneProbe::save(*controller)->isEnabled(); }
    bool chooseEnabled() const { return KelvaneProbe::choose(*controller)->isEnabled(); }
    platform::LivePhotoPtr resources() const { return KelvaneProbe::resources(*controller); }
    platform::LivePhotoPtr shown() const { return KelvaneProbe::preview(*controller)->livePhoto(); }
    RecordingLivePhotoView &view() const
    {
        // An unchecked downcast: it relies on the fake services supplying a RecordingLivePhotoView
        // as the preview, whose calls list records steps such as "set:A.jpg", "play:1" and
        // "clear".
        return *static_cast<RecordingLivePhotoView *>(KelvaneProbe::preview(*controller));
    }

    // Presses choose and confirms folder in the sheet (nothing: cancelled).
    void choose(const std::optional<fs::path> &folder)
    {
        // The press must open a sheet for back() to name it, so this helper only works after
        // launch and outside a save.
        QTest::mouseClick(KelvaneProbe::choose(*controller), Qt::LeftButton);
        fakes.sheets.back()->finish(folder);
    }

    // Chooses folder and lets the request answer with a Live Photo.
    void verify(const fs::path &folder)
    {
        choose(folder);
        // Answers the newest request with a Live Photo built from that request's own pair, so the
        // answer always matches whatever the scan produced.
        const auto &request = fakes.verifier.requests.back();
        fakes.verifier.answer(fakes.verifier.requests.size() - 1, makeLivePhoto(request.pair));
        // The answer is applied on the GUI thread later, so the helper waits until the verified
        // text appears.
        QTRY_COMPARE(text(), statusText(StatusMessage::verified));
    }

    // Presses save and lets the library grant access; returns the thread
    // the access answer came from.
    Qt::HANDLE saveGranted()
    {
        QTest::mouseClick(KelvaneProbe::save(*controller), Qt::LeftButton);
        // Answers the newest access request; the returned handle lets tests check which thread the
        // follow-up save came from.
        return fakes.library.answerAccess(fakes.library.accessRequests.size() - 1, platform::PhotoAccess::granted);
    }
};

// A snapshot of everything a person could see or the flows could read.
struct Snapshot {
    // Status label text; save and choose are the two buttons' enabled states.
    QString text;
    bool save, choose;
    // What the preview widget shows, compared by pointer identity.
    platform::LivePhotoPtr preview;
    platform::LivePhotoPtr resources;
    // Identifier of the controller's current verification request, empty until the first choice.
    std::optional<platform::VerificationID> requestID;
    // The selection token; a new one on each confirmed choice tells current answers from stale
    // ones.
    QUuid selection;
    // The defaulted comparison lets one QVERIFY check every field, so any unexpected change fails
    // the test.
    bool operator==(const Snapshot &) const = default;
};

// Reads every field from a const controller through the probe, so taking a snapshot changes
// nothing.
Snapshot snapshot(const Kelvane &k)
{
    return {KelvaneProbe::message(k)->text(),
            KelvaneProbe::save(k)->isEnabled(),
            KelvaneProbe::choose(k)->isEnabled(),
            KelvaneProbe::preview(k)->livePhoto(),
            KelvaneProbe::resources(k),
            KelvaneProbe::requestID(k),
            KelvaneProbe::selection(k)};
}

platform::LivePair pairIn(const fs::path &folder, const char *stem)
{
    // Builds the pair a scan is expected to find, photo first; for pairA and "A" that is
    // pairA/A.jpg then pairA/A.mov.
    return {folder / (std::string(stem) + ".jpg"), folder / (std::string(stem) + ".mov")};
}

// Waits for one answer of the real library, from its worker.
template <typename T>
struct Awaited {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    // Waits up to 60 seconds; on a timeout it returns a default T, so the test fails on a
    // comparison instead of hanging. The future can be read once, so get is called once per
    // Awaited.
    T get() { return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? future.get() : T{}; }
};

std::string readBytes(const fs::path &path)
{
    // Reads the whole file in binary mode; a missing file yields an empty string, which then fails
    // the byte comparisons.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

platform::SaveResult savedAt(const fs::path &photo)
{
    // Shortcuts that build the two outcomes the fake library's finishSave is given.
    return platform::SaveResult::saved(photo);
}
platform::SaveResult failedWith(const char *why)
{
    return platform::SaveResult::failed(QString::fromLatin1(why));
}

} // namespace

class TestController final : public QObject {
    Q_OBJECT

    QTemporaryDir state_;

private Q_SLOTS:
    void initTestCase()
    {
        // The real libraries below keep their bookkeeping here, not in the
        // user's state folder.
        QVERIFY(state_.isValid());
        // Set in initTestCase, which runs before every other slot, so no library is created while
        // the variable still names the user's folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(state_.path()));
    }

    // Before launch the widgets exist with their texts and states but are not wired, and there is
    // no window yet.
    void testConstructionBeforeLaunch()
    {
        FakePlatform fakes;
        Kelvane k(fakes.services());
        QVERIFY(!KelvaneProbe::window(k));
        QCOMPARE(KelvaneProbe::message(k)->text(), statusText(StatusMessage::introHint));
        QVERIFY(KelvaneProbe::message(k)->wordWrap());
        QCOMPARE(KelvaneProbe::save(k)->text(), QStringLiteral("存入照片"));
        QCOMPARE(KelvaneProbe::choose(k)->text(), QStringLiteral("选择已解压的文件夹"));
        QVERIFY(KelvaneProbe::save(k)->isEnabled());
        QVERIFY(KelvaneProbe::choose(k)->isEnabled());
        QVERIFY(!KelvaneProbe::preview(k)->livePhoto());
        // The preview has no parent yet; it gains one only once a window exists.
        QVERIFY(!KelvaneProbe::preview(k)->parent());
        QVERIFY(!KelvaneProbe::resources(k));
        QVERIFY(!KelvaneProbe::requestID(k));
        // A token is already present at construction, before any choice.
        QVERIFY(!KelvaneProbe::selection(k).isNull());

        // Not wired yet: a click opens no sheet and asks no library.
        QTest::mouseClick(KelvaneProbe::choose(k), Qt::LeftButton);
        QTest::mouseClick(KelvaneProbe::save(k), Qt::LeftButton);
        QVERIFY(fakes.sheets.empty());
        QVERIFY(fakes.library.accessRequests.empty());
    }

    // Each controller draws its own token, so answers meant for one cannot match another.
    void testTokensAreFreshPerController()
    {
        FakePlatform one, two;
        Kelvane a(one.services()), b(two.services());
        QVERIFY(KelvaneProbe::selection(a) != KelvaneProbe::selection(b));
    }

    void testSheetIsAFolderChooserOnTheWindow()
    {
        Harness h;
        QTest::mouseClick(KelvaneProbe::choose(h.k()), Qt::LeftButton);
        // Two presses without finishing either sheet still open two sheets; the checks below read
        // the first.
        QTest::mouseClick(KelvaneProbe::choose(h.k()), Qt::LeftButton);
        QCOMPARE(h.fakes.sheets.size(), std::size_t(2)); // a new sheet per press
        const auto &sheet = *h.fakes.sheets.front();
        QVERIFY(sheet.begun);
        QCOMPARE(sheet.parentWindow, static_cast<QWidget *>(KelvaneProbe::window(h.k())));
        QCOMPARE(sheet.prompt, QStringLiteral("选择此文件夹"));
    }

    // With no earlier request nothing is cancelled; the choice issues one request, records its id
    // and replaces the token.
    void testFirstChoiceRequestsVerificationWithoutCancel()
    {
        Harness h;
        const QUuid before = KelvaneProbe::selection(h.k());
        h.choose(h.pairA);
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QVERIFY(h.fakes.verifier.cancels.empty());
        QCOMPARE(h.fakes.verifier.requests.size(), std::size_t(1));
        const auto &request = h.fakes.verifier.requests.front();
        QVERIFY(request.pair == pairIn(h.pairA, "A")); // the scan's pair, photo first
        QCOMPARE(KelvaneProbe::requestID(h.k()), std::optional<platform::VerificationID>(request.id));
        QVERIFY(KelvaneProbe::selection(h.k()) != before);
        // Save is off while verifying, and choose stays on so a person can pick another folder.
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.chooseEnabled());
    }

    void testScanOutcomeMessages_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty folder") << QStringLiteral("empty") << statusText(StatusMessage::pairNotUnique);
        QTest::newRow("missing folder") << QStringLiteral("missing") << statusText(StatusMessage::folderUnreadable);
        // A path naming a file counts as unreadable, like a folder that does not exist.
        QTest::newRow("a file, not a folder")
            << QStringLiteral("a/A.jpg") << statusText(StatusMessage::folderUnreadable);
    }

    void testScanOutcomeMessages()
    {
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        Harness h;
        // Starts from a verified pair, so the test shows that a failed scan also undoes an earlier
        // success.
        h.verify(h.pairA);
        const auto id = KelvaneProbe::requestID(h.k());
        // The folder name is joined to the Harness root; "missing" is never created and "a/A.jpg"
        // is a file made by the constructor.
        h.choose(fs::path(h.dir.path().toStdString()) / folder.toStdString());
        // The verified pair is gone at once and nothing new was requested.
        QCOMPARE(h.text(), expected);
        QVERIFY(!h.saveEnabled());
        QVERIFY(!h.resources());
        QVERIFY(!h.shown());
        QCOMPARE(h.fakes.verifier.cancels, std::vector<platform::VerificationID>{*id});
        QCOMPARE(h.fakes.verifier.requests.size(), std::size_t(1));
        QCOMPARE(KelvaneProbe::requestID(h.k()), id); // never cleared
    }

    void testVerifiedAnswerShowsPlaysAndEnablesSave()
    {
        Harness h;
        h.choose(h.pairA);
        // Clearing drops the "clear" recorded by the choice, so only the answer's calls are
        // compared.
        h.view().calls.clear();
        const platform::LivePhotoPtr live = makeLivePhoto(pairIn(h.pairA, "A"));
        h.fakes.verifier.answer(0, live);
        // The answer waits for the GUI thread.
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
        QCOMPARE(h.resources(), live); // the verifier's value itself, the pair inside it
        QVERIFY(h.saveEnabled());
        QVERIFY(h.chooseEnabled());
        QCOMPARE(h.view().calls, (QStringList{QStringLiteral("set:A.jpg"), QStringLiteral("play:1")}));
    }

    void testAnswerWithoutLivePhotoShowsVerifyFailed()
    {
        Harness h;
        h.choose(h.pairA);
        // A null answer means the pair is not a Live Photo; the result is verifyFailed with
        // nothing kept or shown.
        h.fakes.verifier.answer(0, nullptr);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verifyFailed));
        QVERIFY(!h.saveEnabled());
        QVERIFY(!h.resources());
        QVERIFY(!h.shown());
    }

    // A further answer of the current request is applied again, in
    // whatever phase it finds: with a Live Photo the whole success again,
    // without one only the text; the token stays until the next choice.
    // While saving it is dropped: it would enable save under the save, whose
    // outcome then decides as usual.
    void testFurtherAnswerOfTheCurrentRequest_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("furtherIsLive");
        // Six phases times two kinds of further answer give twelve rows, such as "saving, none".
        for (const char *phase : {"verified", "verifyFailed", "accessDenied", "saved", "saveFailed", "saving"}) {
            QTest::newRow(QByteArray(phase).append(", a Live Photo").constData()) << QString::fromLatin1(phase) << true;
            QTest::newRow(QByteArray(phase).append(", none").constData()) << QString::fromLatin1(phase) << false;
        }
    }

    void testFurtherAnswerOfTheCurrentRequest()
    {
        QFETCH(QString, phase);
        QFETCH(bool, furtherIsLive);
        Harness h;
        h.choose(h.pairA);
        const QUuid token = KelvaneProbe::selection(h.k());
        const platform::LivePhotoPtr first = makeLivePhoto(pairIn(h.pairA, "A"));
        // The verifyFailed phase is reached by answering with null; every other phase starts from
        // a verified Live Photo.
        h.fakes.verifier.answer(0, phase == QLatin1String("verifyFailed") ? nullptr : first);
        QTRY_VERIFY(h.text() != statusText(StatusMessage::verifying));
        if (phase != QLatin1String("verified") && phase != QLatin1String("verifyFailed")) {
            // Phases past verification press save directly; "saving" leaves the access request
            // unanswered, so the save is still running.
            h.k().saveToPhotos();
            if (phase == QLatin1String("accessDenied")) {
                h.fakes.library.answerAccess(0, platform::PhotoAccess::denied);
            } else if (phase != QLatin1String("saving")) {
                h.fakes.library.answerAccess(0, platform::PhotoAccess::granted);
                h.fakes.library.finishSave(
                    0, phase == QLatin1String("saved") ? savedAt("/library/assets/u/A.jpg") : failedWith("EIO"));
            }
            // Waits until the save flow settles, except in the saving phase, where the text stays
            // at requestingAccess.
            QTRY_VERIFY(h.text() != statusText(StatusMessage::requestingAccess) || phase == QLatin1String("saving"));
        }
        const Snapshot before = snapshot(h.k());
        h.view().calls.clear();

        const platform::LivePhotoPtr further = furtherIsLive ? makeLivePhoto(pairIn(h.pairA, "A")) : nullptr;
        // Answers request 0 a second time; it is still the current request because no new choice
        // was made.
        h.fakes.verifier.answer(0, further);
        // A fixed wait rather than QTRY, since in the saving phase nothing changes that a
        // condition could wait for.
        QTest::qWait(50);
        QCOMPARE(KelvaneProbe::selection(h.k()), token);
        // Expected values start from the snapshot and change only what the further answer should
        // touch. For example in "saved, none" only the text becomes verifyFailed; save stays
        // disabled and the preview keeps the first Live Photo.
        Snapshot expected = before;
        if (phase != QLatin1String("saving")) {
            expected.text = statusText(furtherIsLive ? StatusMessage::verified : StatusMessage::verifyFailed);
            if (furtherIsLive) {
                expected.save = true;
                expected.preview = further;
                expected.resources = further;
                QCOMPARE(h.view().calls, (QStringList{QStringLiteral("set:A.jpg"), QStringLiteral("play:1")}));
            }
        }
        QVERIFY(snapshot(h.k()) == expected);
        if (phase != QLatin1String("saving"))
            return;

        // The save goes on with the Live Photo held at the press, and its
        // outcome sets the text and both buttons.
        QVERIFY(h.view().calls.isEmpty());
        h.fakes.library.answerAccess(0, platform::PhotoAccess::granted);
        QCOMPARE(h.fakes.library.saves.size(), std::size_t(1));
        // The save carries the Live Photo held when save was pressed, not the further answer
        // received since.
        QCOMPARE(h.fakes.library.saves[0].verified, first);
        h.fakes.library.finishSave(0, savedAt("/library/assets/u/A.jpg"));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::saved));
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.chooseEnabled());
    }

    void testLateAnswerOfCancelledRequestIsDropped()
    {
        Harness h;
        h.choose(h.pairA);
        h.choose(h.pairB);
        // The second choice cancels the first request before making its own.
        QCOMPARE(h.fakes.verifier.cancels, std::vector<platform::VerificationID>{h.fakes.verifier.requests[0].id});
        h.fakes.verifier.answer(0, makeLivePhoto(pairIn(h.pairA, "A")));
        // Gives the stale answer time to run; the text stays at verifying because it is dropped.
        QTest::qWait(50);
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QVERIFY(!h.resources());
        QVERIFY(!h.saveEnabled());
        h.fakes.verifier.answer(1, makeLivePhoto(pairIn(h.pairB, "B")));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
        // Only request 1's answer is applied, so the kept pair is B's.
        QVERIFY(h.resources()->pair() == pairIn(h.pairB, "B"));
    }

    void testAnswerQueuedBeforeNewChoiceIsDropped()
    {
        Harness h;
        h.choose(h.pairA);
        // The apply step is queued but has not run when the next folder is confirmed.
        h.fakes.verifier.answer(0, makeLivePhoto(pairIn(h.pairA, "A")));
        // Confirming the empty folder replaces the token while the earlier apply step is still
        // queued.
        h.choose(h.empty);
        // Runs the queued step now; it finds a different token and leaves the scan's result alone.
        QCoreApplication::processEvents();
        QCOMPARE(h.text(), statusText(StatusMessage::pairNotUnique));
        QVERIFY(!h.resources());
        QVERIFY(!h.shown());
        QVERIFY(!h.saveEnabled());
    }

    void testSameFolderTwiceAppliesOnlyTheSecondRequest()
    {
        Harness h;
        h.choose(h.pairA);
        const QUuid first = KelvaneProbe::selection(h.k());
        // The same folder again still cancels the first request and makes a new token, so sameness
        // of path decides nothing.
        h.choose(h.pairA);
        QVERIFY(KelvaneProbe::selection(h.k()) != first);
        QCOMPARE(h.fakes.verifier.cancels, std::vector<platform::VerificationID>{h.fakes.verifier.requests[0].id});
        QCOMPARE(KelvaneProbe::requestID(h.k()),
                 std::optional<platform::VerificationID>(h.fakes.verifier.requests[1].id));
        // A null answer would show verifyFailed if applied; the text staying at verifying shows it
        // was dropped.
        h.fakes.verifier.answer(0, nullptr);
        QTest::qWait(50);
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
    }

    void testCancelledSheetChangesNothing()
    {
        Harness h;
        h.verify(h.pairA);
        const Snapshot before = snapshot(h.k());
        h.choose(std::nullopt);
        // Flushes anything the cancelled sheet might have queued before comparing.
        QCoreApplication::processEvents();
        QVERIFY(snapshot(h.k()) == before);
        QVERIFY(h.fakes.verifier.cancels.empty());
        QCOMPARE(h.fakes.verifier.requests.size(), std::size_t(1));
    }

    void testChoiceResetsBeforeScanning()
    {
        Harness h;
        h.verify(h.pairA);
        h.view().calls.clear();
        h.choose(h.pairB);
        // Cleared, disabled and emptied before the new request was made.
        QCOMPARE(h.view().calls, QStringList{QStringLiteral("clear")});
        QVERIFY(!h.saveEnabled());
        QVERIFY(!h.resources());
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
    }

    void testSaveWithoutPairDoesNothing()
    {
        Harness h;
        // With no verified pair the call returns before asking the library for access.
        h.k().saveToPhotos();
        QCOMPARE(h.text(), statusText(StatusMessage::introHint));
        QVERIFY(h.chooseEnabled());
        QVERIFY(h.fakes.library.accessRequests.empty());
    }

    // The four outcomes a person can meet after pressing save: denied and
    // restricted at the access step, saved and failed after it.
    void testSaveOutcomes_data()
    {
        QTest::addColumn<platform::PhotoAccess>("access");
        QTest::addColumn<bool>("saved"); // the library's answer, when asked
        QTest::addColumn<StatusMessage>("message");
        QTest::newRow("denied") << platform::PhotoAccess::denied << false << StatusMessage::accessDenied;
        QTest::newRow("restricted") << platform::PhotoAccess::restricted << false << StatusMessage::accessDenied;
        QTest::newRow("saved") << platform::PhotoAccess::granted << true << StatusMessage::saved;
        QTest::newRow("failed") << platform::PhotoAccess::granted << false << StatusMessage::saveFailed;
    }

    void testSaveOutcomes()
    {
        QFETCH(platform::PhotoAccess, access);
        QFETCH(bool, saved);
        QFETCH(StatusMessage, message);
        Harness h;
        h.verify(h.pairA);
        // A press moves to requestingAccess and disables both buttons until an outcome arrives.
        QTest::mouseClick(KelvaneProbe::save(h.k()), Qt::LeftButton);
        QCOMPARE(h.text(), statusText(StatusMessage::requestingAccess));
        QVERIFY(!h.saveEnabled());
        QVERIFY(!h.chooseEnabled());
        QCOMPARE(h.fakes.library.accessRequests.size(), std::size_t(1));

        // Row example "restricted": access is not granted, so no save is issued, the text becomes
        // accessDenied and both buttons come back on with the pair still held.
        const Qt::HANDLE accessThread = h.fakes.library.answerAccess(0, access);
        if (access != platform::PhotoAccess::granted) {
            QVERIFY(h.fakes.library.saves.empty());
            QTRY_COMPARE(h.text(), statusText(message));
            QVERIFY(h.saveEnabled());
            QVERIFY(h.chooseEnabled());
            QVERIFY(h.resources());
            QVERIFY(h.shown());
            QVERIFY(h.fakes.notice.announced.empty());
            return;
        }
        // Issued from the access answer's thread, with the very value the
        // verifier returned and the preview shows: the library stores those
        // bytes and no others.
        QCOMPARE(h.fakes.library.saves.size(), std::size_t(1));
        // The fake records the thread each save was issued from, which must equal the thread that
        // gave the access answer.
        QCOMPARE(h.fakes.library.saves[0].issuedFrom, accessThread);
        QVERIFY(h.fakes.library.saves[0].verified);
        QCOMPARE(h.fakes.library.saves[0].verified, h.shown());
        QVERIFY(h.fakes.library.saves[0].verified->pair() == pairIn(h.pairA, "A"));
        // Still saving while the library writes.
        QCoreApplication::processEvents();
        QCOMPARE(h.text(), statusText(StatusMessage::requestingAccess));
        QVERIFY(!h.chooseEnabled());

        // The failure text stands for a library's developer message; the last check shows it never
        // reaches the label.
        h.fakes.library.finishSave(0, saved ? savedAt("/library/assets/u/A.jpg") : failedWith("ENOSPC: No space left"));
        QTRY_COMPARE(h.text(), statusText(message));
        QVERIFY(h.chooseEnabled());
        // Save comes back only after a failure; after success the same pair cannot be saved again.
        QCOMPARE(h.saveEnabled(), !saved);
        QVERIFY(h.resources()); // kept either way
        // Where it went, told the desktop's way, once a save is done.
        QCOMPARE(h.fakes.notice.announced,
                 saved ? std::vector<std::filesystem::path>{"/library/assets/u/A.jpg"}
                       : std::vector<std::filesystem::path>{});
        QVERIFY(h.shown());
        QVERIFY(!h.text().contains(QStringLiteral("space left")));
    }

    void testRetryAfterFailureAsksAgain()
    {
        Harness h;
        h.verify(h.pairA);
        // Press 1 is denied, press 2 is granted and its save 0 fails, and press 3 makes a third
        // access request that is left unanswered, so the save count stays at one.
        h.k().saveToPhotos();
        h.fakes.library.answerAccess(0, platform::PhotoAccess::denied);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::accessDenied));
        h.k().saveToPhotos();
        QCOMPARE(h.fakes.library.accessRequests.size(), std::size_t(2));
        h.fakes.library.answerAccess(1, platform::PhotoAccess::granted);
        h.fakes.library.finishSave(0, failedWith("EIO"));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::saveFailed));
        h.k().saveToPhotos();
        QCOMPARE(h.fakes.library.accessRequests.size(), std::size_t(3));
        QCOMPARE(h.fakes.library.saves.size(), std::size_t(1)); // one save per granted press
    }

    void testSavedPairSavesAgainOnlyAfterNewVerification()
    {
        Harness h;
        h.verify(h.pairA);
        h.saveGranted();
        h.fakes.library.finishSave(0, savedAt("/library/assets/u/A.jpg"));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::saved));
        QVERIFY(!h.saveEnabled());
        // A disabled button ignores the click, so no second access request is made.
        QTest::mouseClick(KelvaneProbe::save(h.k()), Qt::LeftButton); // disabled: ignored
        QCOMPARE(h.fakes.library.accessRequests.size(), std::size_t(1));

        // Verifying the same folder again gives a new Live Photo and re-enables save; the second
        // save carries that new value.
        h.verify(h.pairA);
        QVERIFY(h.saveEnabled());
        h.saveGranted();
        QCOMPARE(h.fakes.library.saves.size(), std::size_t(2));
        QCOMPARE(h.fakes.library.saves[1].verified, h.resources());
    }

    // No choice begins while a save runs (the button is disabled; a direct
    // call is refused too): no sheet, nothing reset, the save goes on.
    void testNoChoiceWhileSaving()
    {
        Harness h;
        h.verify(h.pairA);
        const platform::LivePhotoPtr pressed = h.resources();
        h.k().saveToPhotos();
        const Snapshot saving = snapshot(h.k());
        // A direct call while saving is refused like the disabled button, so the snapshot from the
        // press still holds.
        h.k().selectFolder();
        QTest::mouseClick(KelvaneProbe::choose(h.k()), Qt::LeftButton);
        QCOMPARE(h.fakes.sheets.size(), std::size_t(1)); // the verified pair's
        QVERIFY(snapshot(h.k()) == saving);
        h.fakes.library.answerAccess(0, platform::PhotoAccess::denied);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::accessDenied));
        // Once the save has its outcome, choosing works again.
        h.k().selectFolder();
        QCOMPARE(h.fakes.sheets.size(), std::size_t(2));
        QCOMPARE(h.resources(), pressed);
    }

    // While the loader or the library works the pointer over the window is
    // busy; after a save the keyboard is on a usable button.
    void testFeedbackThroughTheFlows_data()
    {
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QList<StatusMessage>>("statuses");
        QTest::addColumn<QString>("focus"); // after the flow; empty: not checked
        QTest::newRow("verified") << QStringLiteral("verified")
                                  << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verified}
                                  << QString();
        QTest::newRow("not a Live Photo")
            << QStringLiteral("verifyFailed")
            << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verifyFailed} << QString();
        QTest::newRow("saved") << QStringLiteral("saved")
                               << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verified,
                                                       StatusMessage::requestingAccess, StatusMessage::saved}
                               << QStringLiteral("choose");
        QTest::newRow("save failed") << QStringLiteral("saveFailed")
                                     << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verified,
                                                             StatusMessage::requestingAccess, StatusMessage::saveFailed}
                                     << QStringLiteral("save");
        QTest::newRow("access denied") << QStringLiteral("accessDenied")
                                       << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verified,
                                                               StatusMessage::requestingAccess,
                                                               StatusMessage::accessDenied}
                                       << QStringLiteral("save");
    }

    void testFeedbackThroughTheFlows()
    {
        QFETCH(QString, flow);
        QFETCH(QList<StatusMessage>, statuses);
        QFETCH(QString, focus);
        Harness h;
        QMainWindow *window = KelvaneProbe::window(h.k());
        // Busy means a cursor was explicitly set on the window and its shape is BusyCursor;
        // without a set cursor the window counts as idle.
        const auto busy = [window] {
            return window->testAttribute(Qt::WA_SetCursor) && window->cursor().shape() == Qt::BusyCursor;
        };
        QVERIFY(!busy());
        // Every text the label shows on the way, in order: a step that showed
        // a wrong text and then the right one is caught too.
        QStringList seen;
        // Records a text only when it differs from the last one, so repeated checks of the same
        // state add nothing.
        const auto note = [&] {
            if (seen.isEmpty() || seen.back() != h.text())
                seen.append(h.text());
        };

        h.choose(h.pairA);
        note();
        QVERIFY(busy());
        const auto &request = h.fakes.verifier.requests.back();
        const bool live = flow != QLatin1String("verifyFailed");
        // Only the verifyFailed flow answers with null; every other flow needs a Live Photo before
        // save can be pressed.
        h.fakes.verifier.answer(0, live ? makeLivePhoto(request.pair) : nullptr);
        QTRY_VERIFY(h.text() != statusText(StatusMessage::verifying));
        note();
        QVERIFY(!busy());
        // Rows with more than two statuses are the save flows.
        if (statuses.size() > 2) {
            QTest::mouseClick(KelvaneProbe::save(h.k()), Qt::LeftButton);
            note();
            QVERIFY(busy());
            if (flow == QLatin1String("accessDenied")) {
                h.fakes.library.answerAccess(0, platform::PhotoAccess::denied);
            } else {
                h.fakes.library.answerAccess(0, platform::PhotoAccess::granted);
                h.fakes.library.finishSave(
                    0, flow == QLatin1String("saved") ? savedAt("/library/assets/u/A.jpg") : failedWith("EIO"));
            }
            // Waits past requestingAccess; for granted flows that also covers the finished save.
            QTRY_VERIFY(h.text() != statusText(StatusMessage::requestingAccess));
            note();
            QVERIFY(!busy());
        }
        QStringList expected;
        for (StatusMessage id : statuses)
            expected.append(statusText(id));
        QCOMPARE(seen, expected);
        if (!focus.isEmpty()) {
            QPushButton *button =
                focus == QLatin1String("choose") ? KelvaneProbe::choose(h.k()) : KelvaneProbe::save(h.k());
            QVERIFY(button->isEnabled());
            // After a save the keyboard focus lands on the button named by the row, which must
            // also be enabled.
            QCOMPARE(window->focusWidget(), button);
        }
    }

    // --- the real library behind the boundary

    // Add-only access is the library folder's check, said in three words.
    void testLibraryAccessFromTheFolder_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<platform::PhotoAccess>("access");
        QTest::newRow("missing folder is made") << QStringLiteral("missing") << platform::PhotoAccess::granted;
        QTest::newRow("a file in the folder's place") << QStringLiteral("file") << platform::PhotoAccess::denied;
        QTest::newRow("a file in a parent's place") << QStringLiteral("file-parent") << platform::PhotoAccess::denied;
    }

    void testLibraryAccessFromTheFolder()
    {
        QFETCH(QString, place);
        QFETCH(platform::PhotoAccess, access);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        fs::path location = root / "library";
        // For both non-missing rows a plain file takes the library folder's name.
        if (place != QLatin1String("missing"))
            std::ofstream(root / "library") << "x";
        if (place == QLatin1String("file-parent"))
            location = root / "library" / "inner";
        jiyu::library::SqlitePhotoLibrary library(location);
        Awaited<std::optional<platform::PhotoAccess>> answer;
        // The callback runs on the library's worker and hands its answer back through the promise.
        library.requestAddAccess([&answer](platform::PhotoAccess got) { answer.promise.set_value(got); });
        // On a timeout get returns an empty optional, which fails this comparison.
        QCOMPARE(answer.get(), std::optional<platform::PhotoAccess>(access));
    }

    // A saved Live Photo says where its photo now is: an absolute path
    // inside the library, holding the verified bytes.
    void testSavedOutcomeCarriesTheStoredPhoto()
    {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const fs::path folder = Harness::makeFolder(root / "pair", {});
        // The stored file names keep the upper-case names and the exact bytes written here.
        std::ofstream(folder / "IMG_0001.JPG", std::ios::binary) << "still bytes";
        std::ofstream(folder / "IMG_0001.MOV", std::ios::binary) << "movie bytes";
        // A real verified value from the test support, wrapping the two files given.
        const platform::LivePhotoPtr verified = jiyu::testing::verifiedPair(
            folder / "IMG_0001.JPG", folder / "IMG_0001.MOV", QStringLiteral("SAVED-PATH-PAIR"));
        QVERIFY(verified);
        jiyu::library::SqlitePhotoLibrary library(root / "library");
        Awaited<platform::SaveResult> saved;
        library.saveLivePhoto(verified,
                              [&saved](const platform::SaveResult &result) { saved.promise.set_value(result); });
        const platform::SaveResult result = saved.get();
        QVERIFY2(result.outcome == platform::SaveResult::Outcome::saved, qPrintable(result.developerMessage));
        QVERIFY(result.storedPhoto.is_absolute());
        QCOMPARE(result.storedPhoto.filename(), fs::path("IMG_0001.JPG"));
        // The photo lands in its own folder directly under library/assets, with the movie next to
        // it under its own name.
        QCOMPARE(result.storedPhoto.parent_path().parent_path(), root / "library" / "assets");
        QCOMPARE(readBytes(result.storedPhoto), std::string("still bytes"));
        QCOMPARE(readBytes(result.storedPhoto.parent_path() / "IMG_0001.MOV"), std::string("movie bytes"));

        // Nothing verified, nothing saved.
        Awaited<platform::SaveResult> refused;
        // A null value gives a failed outcome with no stored path and a non-empty developer
        // message.
        library.saveLivePhoto(nullptr, [&refused](const platform::SaveResult &r) { refused.promise.set_value(r); });
        const platform::SaveResult none = refused.get();
        QVERIFY(none.outcome == platform::SaveResult::Outcome::failed);
        QVERIFY(none.storedPhoto.empty());
        QVERIFY(!none.developerMessage.isEmpty());
    }

    // Quitting while the library has not yet answered the access request:
    // the save the user started still happens before the process may end.
    // The library's worker is held busy so that the access answer is surely
    // pending when the quit path starts waiting.
    void testQuitFinishesASaveWhoseAccessIsPending()
    {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        jiyu::library::SqlitePhotoLibrary library(root / "library");
        FakePlatform fakes;
        platform::PlatformServices services = fakes.services();
        // Only the library is real; sheets, verifier and notice stay fakes the test controls.
        services.library = &library;
        Kelvane k(services);
        k.applicationDidFinishLaunching();
        const fs::path folder = Harness::makeFolder(root / "pair", {});
        std::ofstream(folder / "A.jpg") << "still";
        std::ofstream(folder / "A.mov") << "movie";
        QTest::mouseClick(KelvaneProbe::choose(k), Qt::LeftButton);
        fakes.sheets.back()->finish(folder);
        // Answers with a real verified value, since the real library reads the files behind it.
        fakes.verifier.answer(0,
                              jiyu::testing::verifiedPair(folder / "A.jpg", folder / "A.mov", QStringLiteral("QUIT")));
        QTRY_COMPARE(KelvaneProbe::message(k)->text(), statusText(StatusMessage::verified));

        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> holding;
        // An access answer runs on the library's worker: it holds it.
        library.requestAddAccess([released, &holding](platform::PhotoAccess) {
            holding.set_value();
            released.wait();
        });
        // Waiting here makes sure the worker is already held before save is pressed.
        holding.get_future().wait();
        // The save's access request now queues behind the held callback.
        QTest::mouseClick(KelvaneProbe::save(k), Qt::LeftButton);
        // Releases the worker 200 ms later, so termination starts while the access answer is still
        // pending.
        std::thread later([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            release.set_value();
        });
        k.applicationWillTerminate();
        // Blocks until all submitted library work is done, including the save started by the
        // access answer.
        library.finishSubmittedChanges(); // what the run waits for once the event loop has ended
        // The thread captures release by reference, so it must end before the promise goes out of
        // scope.
        later.join();

        // Stored before the wait returned; the status follows on the GUI thread.
        std::vector<fs::path> assets;
        for (const auto &entry : fs::directory_iterator(root / "library" / "assets"))
            assets.push_back(entry.path());
        // Exactly one asset folder exists, the one the save created.
        QCOMPARE(assets.size(), std::size_t(1));
        QCOMPARE(readBytes(assets.front() / "A.jpg"), std::string("still"));
        QTRY_COMPARE(KelvaneProbe::message(k)->text(), statusText(StatusMessage::saved));
    }

    void testTerminationCancelsTheLastRequest()
    {
        Harness h;
        // With no request yet there is nothing to cancel.
        h.k().applicationWillTerminate();
        QVERIFY(h.fakes.verifier.cancels.empty());
        h.verify(h.pairA);
        // Each termination cancels the current request again, even after it was answered, so two
        // calls record the same id twice.
        h.k().applicationWillTerminate();
        h.k().applicationWillTerminate();
        const auto id = h.fakes.verifier.requests[0].id;
        QCOMPARE(h.fakes.verifier.cancels, (std::vector<platform::VerificationID>{id, id}));
    }
};


// Creates the application object the widgets need and runs each private slot of TestController,
// initTestCase first.
QTEST_MAIN(TestController)
#include "tst_controller.moc"
