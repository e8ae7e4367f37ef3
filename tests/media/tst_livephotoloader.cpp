/*
 * Tests the asynchronous pair loader against two pairs written once into a temporary directory:
 * one whose identifiers match, and one whose photo was rewritten to carry a different identifier.
 * Each request's answer is recorded in an Answers struct under its mutex and signalled through its
 * semaphore, so a test waits with a timeout instead of polling. Most tests scope the loader in a
 * block so that its destructor runs before the checks, which is what lets them assert that no
 * answer arrives later. The constructor's second argument, which the tests' own comment calls the
 * worker count, keeps a request pending in the cancellation cases.
 */
#include "media/medialivephotoloader.h"
#include "support/livephotofixtures.h"

#include <QImage>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace jiyu::platform;
using namespace jiyu::media;
using namespace jiyu::testing;

namespace {

// What one request's handler saw; shared with the handler, which may outlive
// the test function's stack frame only if the loader were broken.
struct Answers {
    QMutex mutex;
    int count = 0;
    bool gotLivePhoto = false;
    QString identifier;
    QSize stillSize;           // of the still decoded on the worker; invalid without one
    bool carriesFiles = false; // both verified files, never null in an answer
    // Id of the thread that ran the handler, compared with the test thread to show that the answer
    // came from elsewhere.
    Qt::HANDLE thread = nullptr;
    // Released once per answer. Tests wait on it with a timeout, so an answer that never comes
    // fails the test instead of hanging it.
    QSemaphore done;

    // Each call makes a new callback bound to this struct. Every answer bumps count and overwrites
    // the other fields, so after two answers only the last one shows, and count is what exposes a
    // duplicate. The semaphore is released after the lock is dropped, and acquiring it orders the
    // test's reads after these writes.
    LivePhotoVerifier::Answer handler()
    {
        return [this](Verification answer) {
            const LivePhotoPtr &live = answer.livePhoto;
            {
                QMutexLocker lock(&mutex);
                ++count;
                gotLivePhoto = live != nullptr;
                identifier = live ? live->contentIdentifier : QString();
                stillSize = live && live->still ? live->still->size() : QSize();
                carriesFiles = live && live->photoFile && live->movieFile;
                thread = QThread::currentThreadId();
            }
            done.release();
        };
    }
};

// Converts a written pair into the loader's input, photo first and movie second.
LivePair files(const PairFiles &pair)
{
    return {fsPath(pair.photo), fsPath(pair.movie)};
}

} // namespace

class TestLivePhotoLoader final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void testAnswersOnceOnWorkerThread_data();
    void testAnswersOnceOnWorkerThread();
    void testCancelledPendingRequestNeverAnswers();
    void testCancelOfUnknownOrFinishedRequestIsHarmless();
    void testIdentifiersArePositiveAndNeverReused();
    void testDestructorLeavesNoHandlerRunning();

private:
    QTemporaryDir dir_;
    PairFiles good_;
    PairFiles mismatched_;
};

void TestLivePhotoLoader::initTestCase()
{
    QVERIFY(dir_.isValid());
    good_ =
        writeLivePhotoPair(dir_.path(), QStringLiteral("good"), QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001"));
    mismatched_ =
        writeLivePhotoPair(dir_.path(), QStringLiteral("odd"), QStringLiteral("A1B2C3D4-0000-4000-8000-000000000002"));
    QVERIFY(!good_.photo.isEmpty() && !mismatched_.photo.isEmpty());
    // The odd pair's photo now carries another identifier than its movie.
    QVERIFY(writeLivePhotoJpeg(mismatched_.photo, QStringLiteral("A1B2C3D4-0000-4000-8000-000000000003")));
}

void TestLivePhotoLoader::testAnswersOnceOnWorkerThread_data()
{
    QTest::addColumn<bool>("valid");
    QTest::newRow("a Live Photo") << true;
    QTest::newRow("not a Live Photo") << false;
}

void TestLivePhotoLoader::testAnswersOnceOnWorkerThread()
{
    QFETCH(bool, valid);
    Answers answers;
    {
        MediaLivePhotoLoader loader;
        const VerificationID id = loader.verify(files(valid ? good_ : mismatched_), answers.handler());
        QVERIFY(id > 0);
        // Waits ten seconds at most, so a lost answer fails here instead of blocking in the
        // destructor that follows.
        QVERIFY(answers.done.tryAcquire(1, 10'000));
    } // the destructor waits: any second answer would have come by now
    QCOMPARE(answers.count, 1);
    QCOMPARE(answers.gotLivePhoto, valid);
    if (valid) {
        QCOMPARE(answers.identifier, QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001"));
        QCOMPARE(answers.stillSize, QSize(64, 48)); // the view gets it decoded, never decodes it itself
        QVERIFY(answers.carriesFiles);
    }
    QVERIFY(answers.thread != QThread::currentThreadId());
}

void TestLivePhotoLoader::testCancelledPendingRequestNeverAnswers()
{
    // One worker, held busy by the first request's handler, keeps the second
    // request pending while it is cancelled.
    QSemaphore entered, release;
    std::atomic<int> firstAnswers{0};
    Answers second;
    {
        MediaLivePhotoLoader loader(nullptr, 1);
        // This handler signals that it has started and then blocks on release. The single worker
        // therefore stays occupied until the second request has been cancelled.
        loader.verify(files(good_), [&](Verification) {
            ++firstAnswers;
            entered.release();
            release.acquire();
        });
        QVERIFY(entered.tryAcquire(1, 10'000));
        const std::int32_t pending = loader.verify(files(good_), second.handler());
        // Cancelled while the worker is still inside the first handler, so the second request
        // cannot have started yet.
        loader.cancel(pending);
        // Freed only after the cancel, so the worker can reach the second request only once it is
        // already cancelled.
        release.release();
    }
    QCOMPARE(firstAnswers.load(), 1);
    QCOMPARE(second.count, 0);
}

void TestLivePhotoLoader::testCancelOfUnknownOrFinishedRequestIsHarmless()
{
    MediaLivePhotoLoader loader;
    Answers first;
    const std::int32_t finished = loader.verify(files(good_), first.handler());
    QVERIFY(first.done.tryAcquire(1, 10'000));
    // Three cancels: a finished identifier, one never issued and a negative one. None of them may
    // disturb the loader, which the next request shows by still being answered.
    loader.cancel(finished);
    loader.cancel(finished + 1000);
    loader.cancel(-1);

    Answers next;
    loader.verify(files(good_), next.handler());
    QVERIFY(next.done.tryAcquire(1, 10'000));
    QVERIFY(next.gotLivePhoto);
    QCOMPARE(first.count, 1);
}

void TestLivePhotoLoader::testIdentifiersArePositiveAndNeverReused()
{
    std::vector<std::int32_t> ids;
    Answers answers;
    // Two loaders in turn, three requests each. All six identifiers must rise strictly, across
    // both loaders and not only within one.
    for (int round = 0; round < 2; ++round) {
        MediaLivePhotoLoader loader; // a new loader must not start again from 1
        for (int i = 0; i < 3; ++i)
            ids.push_back(loader.verify(files(good_), answers.handler()));
    }
    QVERIFY(ids.front() > 0);
    for (std::size_t i = 1; i < ids.size(); ++i)
        QVERIFY2(ids[i] > ids[i - 1], "identifiers must increase");
}

void TestLivePhotoLoader::testDestructorLeavesNoHandlerRunning()
{
    // Shared pointers, not stack references, so the handlers stay valid if any of them runs after
    // the block. The later checks rely on this to catch a late call.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto running = std::make_shared<std::atomic<bool>>(false);
    {
        MediaLivePhotoLoader loader(nullptr, 2);
        for (int i = 0; i < 20; ++i)
            loader.verify(files(good_), [calls, running](Verification) {
                running->store(true);
                QThread::msleep(50);
                ++*calls;
                running->store(false);
            });
    }
    QVERIFY(!running->load());
    const int atDestruction = calls->load();
    QVERIFY(atDestruction < 20); // pending requests were cancelled, not answered
    // A further wait: any handler still running after destruction would raise calls during this
    // time.
    QThread::msleep(100);
    QCOMPARE(calls->load(), atDestruction);
}

QTEST_GUILESS_MAIN(TestLivePhotoLoader)
#include "tst_livephotoloader.moc"
