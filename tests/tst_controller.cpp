/*
 * Tests the Kelvane controller against the fake platform services. Each test builds a controller,
 * drives it through button clicks, sheet responses and scripted loader and library answers, and
 * reads its state back through KelvaneProbe. Harness launches the controller and makes three
 * folders: two holding a jpg/mov pair and one empty. Loader answers reach the controller through a
 * queued step on the GUI thread, so tests wait with QTRY_* or processEvents before checking
 * applied state. They cover the state before launch, verification and cancellation of stale
 * requests, degraded answers, the authorization and save flow, cursor and focus feedback, and
 * termination.
 */
#include "support/doubles.h"
#include "support/kelvaneprobe.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <limits>

using jiyu::core::Kelvane;
using jiyu::core::KelvaneProbe;
using jiyu::core::StatusMessage;
using jiyu::core::statusText;
using jiyu::testing::FakePlatform;
using jiyu::testing::makeLivePhoto;
using jiyu::testing::RecordingLivePhotoView;
namespace fs = std::filesystem;
namespace platform = jiyu::platform;

namespace {

// A controller after launch with its doubles, and folders to choose.
struct Harness {
    // Declared before controller, so the fakes outlive it; the destructor also resets the
    // controller explicitly before any member is destroyed.
    FakePlatform fakes;
    std::unique_ptr<Kelvane> controller;
    // Removed with everything under it when the harness is destroyed; all test folders live inside
    // it.
    QTemporaryDir dir;
    // pairA and pairB each hold one jpg and one mov; empty holds nothing, which the scan reports
    // as pairNotUnique.
    fs::path pairA, pairB, empty;

    // Launch comes first because applicationDidFinishLaunching wires the buttons;
    // testConstructionBeforeLaunch shows that clicks before it open no sheet and ask no library.
    Harness()
    {
        controller = std::make_unique<Kelvane>(fakes.services());
        controller->applicationDidFinishLaunching();
        // The folders are made after launch because nothing reads them until a folder is chosen.
        const fs::path root = dir.path().toStdString();
        pairA = makeFolder(root / "a", {"A.jpg", "A.mov"});
        pairB = makeFolder(root / "b", {"B.jpg", "B.mov"});
        empty = makeFolder(root / "empty", {});
    }
    ~Harness()
    {
        // Steps still queued for this controller must not outlive it.
        QCoreApplication::processEvents();
        // Reset here, after the queued steps have drained, rather than left to member destruction.
        controller.reset();
    }

    // Each file gets the single byte "x". The contents are not media; the fake loader answers
    // whatever the test tells it, so only the names and their count matter to the scan.
    static fs::path makeFolder(const fs::path &folder, std::initializer_list<const char *> names)
    {
        fs::create_directories(folder);
        for (const char *name : names)
            std::ofstream(folder / name) << "x";
        return folder;
    }

    Kelvane &k() { return *controller; }
    // Each accessor reads a widget through KelvaneProbe, so checks see what a person would see
    // rather than internal flags.
    QString text() const { return KelvaneProbe::message(*controller)->text(); }
    bool saveEnabled() const { return KelvaneProbe::save(*controller)->isEnabled(); }
    bool chooseEnabled() const { return KelvaneProbe::choose(*controller)->isEnabled(); }
    const std::vector<fs::path> &resources() const { return KelvaneProbe::resources(*controller); }
    // A null pointer means the preview shows nothing; tests compare it by pointer identity with
    // what the library was handed.
    platform::LivePhotoPtr shown() const { return KelvaneProbe::preview(*controller)->livePhoto(); }
    RecordingLivePhotoView &view() const
    {
        // The cast relies on the fake services supplying a RecordingLivePhotoView as the preview;
        // its calls list records set, play and clear.
        return *static_cast<RecordingLivePhotoView *>(KelvaneProbe::preview(*controller));
    }

    // Presses choose and confirms folder in the sheet.
    void choose(const std::optional<fs::path> &folder, platform::ModalResponse response = platform::ModalResponseOK)
    {
        // The click opens a new sheet on every press (testSheetIsAFolderChooserOnTheWindow), so
        // back() is the sheet this press opened.
        QTest::mouseClick(KelvaneProbe::choose(*controller), Qt::LeftButton);
        fakes.sheets.back()->finish(response, folder);
    }

    // Chooses folder and lets request `index` answer with a Live Photo.
    void verify(const fs::path &folder)
    {
        // After the choice, the last request is the one that choice made; its urls are answered
        // back as the Live Photo, so the answer matches the pair.
        choose(folder);
        const auto &request = fakes.loader.requests.back();
        fakes.loader.answer(fakes.loader.requests.size() - 1, makeLivePhoto(request.urls[0], request.urls[1]));
        // QTRY because the answer is applied only when the queued GUI step runs.
        QTRY_COMPARE(text(), statusText(StatusMessage::verified));
    }
};

// A snapshot of everything a person could see or the flows could read.
struct Snapshot {
    // Every observable field. Comparing the whole struct shows that a cancelled sheet left nothing
    // changed.
    QString text;
    bool save, choose;
    // Compared as a shared pointer, so equality means the very same Live Photo object, not an
    // equal one.
    platform::LivePhotoPtr preview;
    std::vector<fs::path> resources;
    std::optional<std::int32_t> requestID;
    QUuid selection;
    // Defaulted equality compares the members in declaration order; all must match.
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(const Kelvane &k)
{
    return {KelvaneProbe::message(k)->text(), KelvaneProbe::save(k)->isEnabled(), KelvaneProbe::choose(k)->isEnabled(),
            KelvaneProbe::preview(k)->livePhoto(), KelvaneProbe::resources(k), KelvaneProbe::requestID(k),
            KelvaneProbe::selection(k)};
}

// The platform key is a Latin-1 C string; QVariantMap keys need a QString.
QString degradedKey() { return QString::fromLatin1(platform::LivePhotoInfoIsDegradedKey); }


} // namespace

class TestController final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Before launch there is no window, yet the label, buttons and preview already exist with
    // their texts and states, and the preview has no parent.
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
        QVERIFY(!KelvaneProbe::preview(k)->parent());
        QVERIFY(KelvaneProbe::resources(k).empty());
        QVERIFY(!KelvaneProbe::requestID(k));
        // The selection token is already set at construction; each later choice replaces it with a
        // new one.
        QVERIFY(!KelvaneProbe::selection(k).isNull());

        // Not wired yet: a click opens no sheet and asks no library.
        QTest::mouseClick(KelvaneProbe::choose(k), Qt::LeftButton);
        QTest::mouseClick(KelvaneProbe::save(k), Qt::LeftButton);
        QVERIFY(fakes.sheets.empty());
        QVERIFY(fakes.library.authorizationHandlers.empty());
    }

    // Two controllers made the same way must not share a token, so a token identifies one
    // controller's choices.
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
        QTest::mouseClick(KelvaneProbe::choose(h.k()), Qt::LeftButton);
        // The first sheet is checked; the second shows only that a press does not reuse an open
        // sheet.
        QCOMPARE(h.fakes.sheets.size(), std::size_t(2));   // a new sheet per press
        const auto &sheet = *h.fakes.sheets.front();
        QVERIFY(sheet.begun);
        QCOMPARE(sheet.parentWindow, static_cast<QWidget *>(KelvaneProbe::window(h.k())));
        QCOMPARE(sheet.canChooseDirectories, std::optional<bool>(true));
        QCOMPARE(sheet.canChooseFiles, std::optional<bool>(false));
        QCOMPARE(sheet.allowsMultipleSelection, std::optional<bool>(false));
        QCOMPARE(sheet.prompt, QStringLiteral("选择此文件夹"));
    }

    // A first choice has no earlier request, so nothing is cancelled; the request asks for the jpg
    // then the mov, with a 0x0 target size and aspectFit.
    void testFirstChoiceRequestsVerificationWithoutCancel()
    {
        Harness h;
        const QUuid before = KelvaneProbe::selection(h.k());
        h.choose(h.pairA);
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QVERIFY(h.fakes.loader.cancels.empty());
        QCOMPARE(h.fakes.loader.requests.size(), std::size_t(1));
        const auto &request = h.fakes.loader.requests.front();
        QCOMPARE(request.urls, (std::vector<fs::path>{h.pairA / "A.jpg", h.pairA / "A.mov"}));
        QVERIFY(!request.hadPlaceholder);
        QCOMPARE(request.targetSize, QSize(0, 0));
        QCOMPARE(request.contentMode, platform::ImageContentMode::aspectFit);
        QCOMPARE(KelvaneProbe::requestID(h.k()), std::optional<std::int32_t>(request.id));
        // A new token per confirmed choice; answers are matched against the current choice.
        QVERIFY(KelvaneProbe::selection(h.k()) != before);
        // Save is off until an answer verifies the pair; choose stays on so the person can pick
        // again.
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.chooseEnabled());
    }

    // Three scan failures: an empty folder has no pair, a missing path cannot be read, and a file
    // path is not a folder.
    void testScanOutcomeMessages_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty folder") << QStringLiteral("empty") << statusText(StatusMessage::pairNotUnique);
        QTest::newRow("missing folder") << QStringLiteral("missing") << statusText(StatusMessage::folderUnreadable);
        QTest::newRow("a file, not a folder") << QStringLiteral("a/A.jpg") << statusText(StatusMessage::folderUnreadable);
    }

    // A failed scan after a verified pair cancels the pending request, clears what was shown and
    // makes no new request.
    void testScanOutcomeMessages()
    {
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        Harness h;
        h.verify(h.pairA);
        const auto id = KelvaneProbe::requestID(h.k());
        h.choose(fs::path(h.dir.path().toStdString()) / folder.toStdString());
        // The verified pair is gone at once and nothing new was requested.
        QCOMPARE(h.text(), expected);
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.resources().empty());
        QVERIFY(!h.shown());
        QCOMPARE(h.fakes.loader.cancels, std::vector<std::int32_t>{*id});
        QCOMPARE(h.fakes.loader.requests.size(), std::size_t(1));
        // The stored request ID stays at the cancelled request's value; later termination cancels
        // it again (testTerminationCancelsTheLastRequest).
        QCOMPARE(KelvaneProbe::requestID(h.k()), id);   // never cleared
    }

    // The view's calls are cleared after the choice, so only what the answer causes is recorded:
    // set with the photo's name, then play.
    void testVerifiedAnswerShowsPlaysAndEnablesSave()
    {
        Harness h;
        h.choose(h.pairA);
        h.view().calls.clear();
        h.fakes.loader.answer(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"));
        // The answer waits for the GUI thread.
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
        QCOMPARE(h.resources(), (std::vector<fs::path>{h.pairA / "A.jpg", h.pairA / "A.mov"}));
        QVERIFY(h.saveEnabled());
        QVERIFY(h.chooseEnabled());
        QCOMPARE(h.view().calls, (QStringList{QStringLiteral("set:A.jpg"), QStringLiteral("play:1")}));
    }

    // A null Live Photo in a final answer means the pair was refused: failure text, no save,
    // nothing shown.
    void testAnswerWithoutLivePhotoShowsVerifyFailed()
    {
        Harness h;
        h.choose(h.pairA);
        h.fakes.loader.answer(0, nullptr);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verifyFailed));
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.resources().empty());
        QVERIFY(!h.shown());
    }

    // Only a real boolean true marks an answer as interim and drops it; a string "true" or the
    // integer 1 is not a boolean and is applied like a missing key.
    void testDegradedKey_data()
    {
        QTest::addColumn<QVariantMap>("info");
        QTest::addColumn<bool>("applied");
        QTest::newRow("true: interim, dropped") << QVariantMap{{degradedKey(), true}} << false;
        QTest::newRow("false") << QVariantMap{{degradedKey(), false}} << true;
        QTest::newRow("missing") << QVariantMap{{QStringLiteral("other"), true}} << true;
        QTest::newRow("empty info") << QVariantMap{} << true;
        QTest::newRow("string true is not a boolean") << QVariantMap{{degradedKey(), QStringLiteral("true")}} << true;
        QTest::newRow("integer 1 is not a boolean") << QVariantMap{{degradedKey(), 1}} << true;
    }

    void testDegradedKey()
    {
        QFETCH(QVariantMap, info);
        QFETCH(bool, applied);
        Harness h;
        h.choose(h.pairA);
        h.fakes.loader.answer(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"), info);
        if (applied) {
            QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
        } else {
            // A dropped answer leaves no trace, so the test waits 50 ms to let any wrongly queued
            // apply run before checking nothing changed.
            QTest::qWait(50);
            QCOMPARE(h.text(), statusText(StatusMessage::verifying));
            QVERIFY(!h.saveEnabled());
        }
    }

    // A degraded answer is ignored, and a later final answer for the same request is still
    // applied, here as a failure.
    void testDegradedThenFinal()
    {
        Harness h;
        h.choose(h.pairA);
        h.fakes.loader.answerDegraded(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"));
        QCoreApplication::processEvents();
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QVERIFY(!h.shown());
        h.fakes.loader.answer(0, nullptr);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verifyFailed));
    }

    // Choosing B cancels A's request; A's answer arriving afterwards must not apply, even though
    // it carries a valid Live Photo.
    void testLateAnswerOfCancelledRequestIsDropped()
    {
        Harness h;
        h.choose(h.pairA);
        h.choose(h.pairB);
        QCOMPARE(h.fakes.loader.cancels, std::vector<std::int32_t>{h.fakes.loader.requests[0].id});
        h.fakes.loader.answer(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"));
        QTest::qWait(50);
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
        QVERIFY(h.resources().empty());
        QVERIFY(!h.saveEnabled());
        h.fakes.loader.answer(1, makeLivePhoto(h.pairB / "B.jpg", h.pairB / "B.mov"));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
        // The applied pair is B's, showing the second request's answer was matched rather than the
        // first one's.
        QCOMPARE(h.resources().front(), h.pairB / "B.jpg");
    }

    // The answer is given but its GUI step has not run when the empty folder is chosen; once it
    // runs, the scan failure still stands.
    void testAnswerQueuedBeforeNewChoiceIsDropped()
    {
        Harness h;
        h.choose(h.pairA);
        // The apply step is queued but has not run when the next folder is confirmed.
        h.fakes.loader.answer(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"));
        h.choose(h.empty);
        QCoreApplication::processEvents();
        QCOMPARE(h.text(), statusText(StatusMessage::pairNotUnique));
        QVERIFY(h.resources().empty());
        QVERIFY(!h.shown());
        QVERIFY(!h.saveEnabled());
    }

    // Choosing the same folder again still makes a new token and request and cancels the first; an
    // answer for the first is then dropped even though the folder is the same.
    void testSameFolderTwiceAppliesOnlyTheSecondRequest()
    {
        Harness h;
        h.choose(h.pairA);
        const QUuid first = KelvaneProbe::selection(h.k());
        h.choose(h.pairA);
        QVERIFY(KelvaneProbe::selection(h.k()) != first);
        QCOMPARE(h.fakes.loader.cancels, std::vector<std::int32_t>{h.fakes.loader.requests[0].id});
        QCOMPARE(KelvaneProbe::requestID(h.k()), std::optional<std::int32_t>(h.fakes.loader.requests[1].id));
        h.fakes.loader.answer(0, nullptr);
        QTest::qWait(50);
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
    }

    // Four ways a sheet can end without a usable folder: cancel, an unknown code 2, a negative
    // code, or OK with no folder. Each must leave the controller as it was.
    void testCancelledSheetChangesNothing_data()
    {
        QTest::addColumn<qint64>("response");
        QTest::addColumn<bool>("withFolder");
        QTest::newRow("cancel") << qint64(platform::ModalResponseCancel) << true;
        QTest::newRow("other response") << qint64(2) << true;
        QTest::newRow("negative response") << qint64(-1000) << true;
        QTest::newRow("OK without a folder") << qint64(platform::ModalResponseOK) << false;
    }

    void testCancelledSheetChangesNothing()
    {
        QFETCH(qint64, response);
        QFETCH(bool, withFolder);
        Harness h;
        h.verify(h.pairA);
        const Snapshot before = snapshot(h.k());
        // Folder B is offered with every non-OK response, so the test shows the response alone
        // decides.
        h.choose(withFolder ? std::optional<fs::path>(h.pairB) : std::nullopt, response);
        // processEvents lets any queued step run before the snapshot is compared.
        QCoreApplication::processEvents();
        QVERIFY(snapshot(h.k()) == before);
        QVERIFY(h.fakes.loader.cancels.empty());
        QCOMPARE(h.fakes.loader.requests.size(), std::size_t(1));
    }

    // The reset happens synchronously on confirmation: the preview gets only "clear" before the
    // new request is made.
    void testChoiceResetsBeforeScanning()
    {
        Harness h;
        h.verify(h.pairA);
        h.view().calls.clear();
        h.choose(h.pairB);
        // Cleared, disabled and emptied before the new request was made.
        QCOMPARE(h.view().calls, QStringList{QStringLiteral("clear")});
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.resources().empty());
        QCOMPARE(h.text(), statusText(StatusMessage::verifying));
    }

    // The loader can answer the same request again. A later failure changes only the text and
    // keeps the pair, preview and save button; a later success restores the verified text.
    void testFurtherFinalAnswerIsAppliedAgain()
    {
        Harness h;
        h.verify(h.pairA);
        h.fakes.loader.answer(0, nullptr);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verifyFailed));
        // Only the text changes.
        QVERIFY(h.saveEnabled());
        QVERIFY(h.shown());
        QCOMPARE(h.resources().size(), std::size_t(2));
        h.fakes.loader.answer(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
    }

    // Calling saveToPhotos directly, with no verified pair, asks no library and changes neither
    // the text nor the choose button.
    void testSaveWithoutPairDoesNothing()
    {
        Harness h;
        h.k().saveToPhotos();
        QCOMPARE(h.text(), statusText(StatusMessage::introHint));
        QVERIFY(h.chooseEnabled());
        QVERIFY(h.fakes.library.authorizationHandlers.empty());
    }

    // Only statuses 3 and 4 grant access; every other value, including out-of-range and extreme
    // ones, counts as denied.
    void testAuthorizationStatus_data()
    {
        QTest::addColumn<qint64>("status");
        QTest::addColumn<bool>("granted");
        QTest::newRow("0 not determined") << qint64(0) << false;
        QTest::newRow("1 restricted") << qint64(1) << false;
        QTest::newRow("2 denied") << qint64(2) << false;
        QTest::newRow("3 authorized") << qint64(3) << true;
        QTest::newRow("4 limited") << qint64(4) << true;
        QTest::newRow("5") << qint64(5) << false;
        QTest::newRow("-1") << qint64(-1) << false;
        QTest::newRow("int64 min") << std::numeric_limits<qint64>::min() << false;
        QTest::newRow("int64 max") << std::numeric_limits<qint64>::max() << false;
    }

    // A save press disables both buttons, shows requestingAccess and asks only for add-only
    // access. Denial restores both buttons and keeps the pair; a grant issues exactly one change.
    void testAuthorizationStatus()
    {
        QFETCH(qint64, status);
        QFETCH(bool, granted);
        Harness h;
        h.verify(h.pairA);
        QTest::mouseClick(KelvaneProbe::save(h.k()), Qt::LeftButton);
        QCOMPARE(h.text(), statusText(StatusMessage::requestingAccess));
        QVERIFY(!h.saveEnabled());
        QVERIFY(!h.chooseEnabled());
        QCOMPARE(h.fakes.library.authorizationLevels,
                 std::vector<platform::PhotoAccessLevel>{platform::PhotoAccessLevel::addOnly});

        // authorize returns the thread the handler ran on, so the test can check where the change
        // was issued.
        const Qt::HANDLE authThread = h.fakes.library.authorize(0, status);
        if (!granted) {
            QVERIFY(h.fakes.library.changes.empty());
            QTRY_COMPARE(h.text(), statusText(StatusMessage::accessDenied));
            QVERIFY(h.saveEnabled());
            QVERIFY(h.chooseEnabled());
            QCOMPARE(h.resources().size(), std::size_t(2));
            QVERIFY(h.shown());
            return;
        }
        QCOMPARE(h.fakes.library.changes.size(), std::size_t(1));
        // The change is issued on the authorization handler's own thread, not moved to the GUI
        // thread first.
        QCOMPARE(h.fakes.library.changes[0].issuedFrom, authThread);
        // runBlock runs the change block, which records the resources it adds: the photo, then the
        // paired video, each with no options.
        h.fakes.library.runBlock(0);
        const auto &assets = h.fakes.library.changes[0].assets;
        QCOMPARE(assets.size(), std::size_t(1));
        QCOMPARE(assets[0].size(), std::size_t(2));
        QCOMPARE(assets[0][0].type, platform::AssetResourceType::photo);
        QCOMPARE(assets[0][0].url, h.pairA / "A.jpg");
        QVERIFY(!assets[0][0].hadOptions);
        QCOMPARE(assets[0][1].type, platform::AssetResourceType::pairedVideo);
        QCOMPARE(assets[0][1].url, h.pairA / "A.mov");
        QVERIFY(!assets[0][1].hadOptions);
        // The library is handed the very value the loader verified and the
        // preview shows, so that it stores those bytes and no others.
        QCOMPARE(h.fakes.library.changes[0].verified.size(), std::size_t(1));
        QVERIFY(h.fakes.library.changes[0].verified[0]);
        QCOMPARE(h.fakes.library.changes[0].verified[0], h.shown());
        // Still saving while the library writes.
        QCoreApplication::processEvents();
        QCOMPARE(h.text(), statusText(StatusMessage::requestingAccess));
        QVERIFY(!h.chooseEnabled());
    }

    void testSaveOutcome_data()
    {
        QTest::addColumn<bool>("success");
        QTest::newRow("saved") << true;
        QTest::newRow("failed with an error") << false;
    }

    // After either outcome choose is enabled and the pair kept; save stays enabled only after a
    // failure, so it can be retried.
    void testSaveOutcome()
    {
        QFETCH(bool, success);
        Harness h;
        h.verify(h.pairA);
        h.k().saveToPhotos();
        h.fakes.library.authorize(0, platform::authorization::authorized);
        h.fakes.library.runBlock(0);
        h.fakes.library.complete(0, success,
                                 success ? std::nullopt
                                         : std::optional<platform::PhotoLibraryError>({28, QStringLiteral("No space left")}));
        QTRY_COMPARE(h.text(), statusText(success ? StatusMessage::saved : StatusMessage::saveFailed));
        QVERIFY(h.chooseEnabled());
        QCOMPARE(h.saveEnabled(), !success);
        QCOMPARE(h.resources().size(), std::size_t(2));   // kept either way
        QVERIFY(h.shown());
        // The library's error text is not shown to the person, only the fixed saveFailed message.
        QVERIFY(!h.text().contains(QStringLiteral("space left")));
    }

    // Each press asks for authorization again, even after a denial or failed save. Only the
    // second, limited grant issues a change, so complete(0) finishes that change and the count
    // stays at one.
    void testRetryAfterFailureAsksAgain()
    {
        Harness h;
        h.verify(h.pairA);
        h.k().saveToPhotos();
        h.fakes.library.authorize(0, platform::authorization::denied);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::accessDenied));
        h.k().saveToPhotos();
        QCOMPARE(h.fakes.library.authorizationHandlers.size(), std::size_t(2));
        h.fakes.library.authorize(1, platform::authorization::limited);
        h.fakes.library.complete(0, false);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::saveFailed));
        h.k().saveToPhotos();
        QCOMPARE(h.fakes.library.authorizationHandlers.size(), std::size_t(3));
        QCOMPARE(h.fakes.library.changes.size(), std::size_t(1));   // one change per granted press
    }

    // A saved pair disables save, and the click on the disabled button reaches nothing. Verifying
    // the same folder again re-enables save and makes a second change.
    void testSavedPairSavesAgainOnlyAfterNewVerification()
    {
        Harness h;
        h.verify(h.pairA);
        h.k().saveToPhotos();
        h.fakes.library.authorize(0, platform::authorization::authorized);
        h.fakes.library.complete(0, true);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::saved));
        QVERIFY(!h.saveEnabled());
        QTest::mouseClick(KelvaneProbe::save(h.k()), Qt::LeftButton);   // disabled: ignored
        QCOMPARE(h.fakes.library.authorizationHandlers.size(), std::size_t(1));

        h.verify(h.pairA);
        QVERIFY(h.saveEnabled());
        h.k().saveToPhotos();
        h.fakes.library.authorize(1, platform::authorization::authorized);
        QCOMPARE(h.fakes.library.changes.size(), std::size_t(2));
        h.fakes.library.runBlock(1);
        QCOMPARE(h.fakes.library.changes[1].assets.size(), std::size_t(1));
    }

    // The loader answers request 0 again while the save runs: the text and save button follow it,
    // but choose stays disabled until the save's own outcome arrives.
    void testLateVerificationWhileSaving()
    {
        Harness h;
        h.verify(h.pairA);
        h.k().saveToPhotos();
        h.fakes.loader.answer(0, makeLivePhoto(h.pairA / "A.jpg", h.pairA / "A.mov"));
        QTRY_COMPARE(h.text(), statusText(StatusMessage::verified));
        QVERIFY(h.saveEnabled());
        QVERIFY(!h.chooseEnabled());   // only the save's outcome re-enables it
        h.fakes.library.authorize(0, platform::authorization::authorized);
        h.fakes.library.complete(0, true);
        QTRY_COMPARE(h.text(), statusText(StatusMessage::saved));
        QVERIFY(!h.saveEnabled());
        QVERIFY(h.chooseEnabled());
    }

    // While the loader or the library works the pointer over the window is
    // busy; after a save the keyboard is on a usable button.
    void testFeedbackThroughTheFlows_data()
    {
        // statuses lists every distinct text the label should show, in order; focus names the
        // button that should hold keyboard focus at the end.
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QList<StatusMessage>>("statuses");
        QTest::addColumn<QString>("focus");   // after the flow; empty: not checked
        QTest::newRow("verified") << QStringLiteral("verified")
                                  << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verified} << QString();
        QTest::newRow("not a Live Photo") << QStringLiteral("verifyFailed")
                                          << QList<StatusMessage>{StatusMessage::verifying, StatusMessage::verifyFailed}
                                          << QString();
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

    // Drives one flow and records the label's text after each step, checking the busy cursor while
    // the loader or library works and its absence once each answers.
    void testFeedbackThroughTheFlows()
    {
        QFETCH(QString, flow);
        QFETCH(QList<StatusMessage>, statuses);
        QFETCH(QString, focus);
        Harness h;
        QMainWindow *window = KelvaneProbe::window(h.k());
        // Busy means the window has an explicitly set cursor whose shape is BusyCursor; the
        // attribute check rules out an inherited shape.
        const auto busy = [window] { return window->testAttribute(Qt::WA_SetCursor) && window->cursor().shape() == Qt::BusyCursor; };
        QVERIFY(!busy());
        // Every text the label shows on the way, in order: a step that showed
        // a wrong text and then the right one is caught too.
        QStringList seen;
        // A text is appended only when it differs from the last one seen, so repeated notes of an
        // unchanged label add nothing.
        const auto note = [&] {
            if (seen.isEmpty() || seen.back() != h.text())
                seen.append(h.text());
        };

        h.choose(h.pairA);
        note();
        QVERIFY(busy());
        const auto &request = h.fakes.loader.requests.back();
        // Only the verifyFailed flow answers with null; every other flow needs a verified pair
        // before it can save.
        const bool live = flow != QLatin1String("verifyFailed");
        h.fakes.loader.answer(0, live ? makeLivePhoto(request.urls[0], request.urls[1]) : nullptr);
        QTRY_VERIFY(h.text() != statusText(StatusMessage::verifying));
        note();
        QVERIFY(!busy());
        // Flows with more than two statuses go on to a save press.
        if (statuses.size() > 2) {
            QTest::mouseClick(KelvaneProbe::save(h.k()), Qt::LeftButton);
            note();
            QVERIFY(busy());
            if (flow == QLatin1String("accessDenied")) {
                h.fakes.library.authorize(0, platform::authorization::denied);
            } else {
                h.fakes.library.authorize(0, platform::authorization::authorized);
                // Completion succeeds only for the saved flow, giving saveFailed otherwise.
                h.fakes.library.complete(0, flow == QLatin1String("saved"));
            }
            QTRY_VERIFY(h.text() != statusText(StatusMessage::requestingAccess));
            note();
            QVERIFY(!busy());
        }
        QStringList expected;
        for (StatusMessage id : statuses)
            expected.append(statusText(id));
        QCOMPARE(seen, expected);
        // After a successful save, focus goes to choose, since save is now disabled; after a
        // failure or denial it stays on save for a retry.
        if (!focus.isEmpty()) {
            QPushButton *button = focus == QLatin1String("choose") ? KelvaneProbe::choose(h.k()) : KelvaneProbe::save(h.k());
            QVERIFY(button->isEnabled());
            QCOMPARE(window->focusWidget(), button);
        }
    }

    // Termination before any request cancels nothing; afterwards each call cancels the last
    // request ID again, so two calls record it twice. Closing the last window also ends the
    // application.
    void testTerminationCancelsTheLastRequest()
    {
        Harness h;
        h.k().applicationWillTerminate();
        QVERIFY(h.fakes.loader.cancels.empty());
        h.verify(h.pairA);
        h.k().applicationWillTerminate();
        h.k().applicationWillTerminate();
        const auto id = h.fakes.loader.requests[0].id;
        QCOMPARE(h.fakes.loader.cancels, (std::vector<std::int32_t>{id, id}));
        QVERIFY(h.k().applicationShouldTerminateAfterLastWindowClosed());
    }
};


// Supplies main and the application object, so that the widgets and event processing the tests use
// have one.
QTEST_MAIN(TestController)
#include "tst_controller.moc"
