#include "posix/threads.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace jiyu::posix;
using namespace std::chrono_literals;

namespace {

// The system's starter that refuses every thread after the first `allowed`,
// as the system does when it has none to give.
class RationedThreads final : public ThreadStarter {
public:
    explicit RationedThreads(int allowed) : allowed(allowed) {}

    std::thread start(std::function<void()> body) override
    {
        ++asked;
        if (allowed-- <= 0)
            return {};
        return ThreadStarter::start(std::move(body));
    }

    std::atomic<int> allowed;
    std::atomic<int> asked{0};
};

// Held shut until opened; lets a test keep a task under way.
class Gate final {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        wake_.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
};

} // namespace

class TestPosixThreads final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A detached start either runs the work elsewhere, or when refused drops
    // it or runs it before returning, as asked.
    void testDetachedStart_data()
    {
        QTest::addColumn<int>("allowed");
        QTest::addColumn<bool>("runHere");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("ranHere");
        QTest::newRow("thread") << 1 << false << true << false;
        QTest::newRow("refused, skipped") << 0 << false << false << false;
        QTest::newRow("refused, run here") << 0 << true << false << true;
    }

    void testDetachedStart()
    {
        QFETCH(int, allowed);
        QFETCH(bool, runHere);
        QFETCH(bool, started);
        QFETCH(bool, ranHere);
        RationedThreads starter(allowed);
        const std::thread::id caller = std::this_thread::get_id();
        auto ranOn = std::make_shared<std::promise<std::thread::id>>();
        std::future<std::thread::id> ran = ranOn->get_future();
        const bool onThread = startDetached([ranOn] { ranOn->set_value(std::this_thread::get_id()); },
                                            runHere ? WhenRefused::runHere : WhenRefused::skip, starter);
        QCOMPARE(onThread, started);
        if (!started && !ranHere) {
            QCOMPARE(ran.wait_for(0s), std::future_status::timeout);
            return;
        }
        QCOMPARE(ran.wait_for(10s), std::future_status::ready);
        QCOMPARE(ran.get() == caller, ranHere);
    }

    // A handle joins before it goes, so the work may use the caller's
    // locals; a refused one is empty and has run nothing.
    void testThreadHandle()
    {
        int value = 0;
        {
            Thread thread = Thread::start([&value] {
                std::this_thread::sleep_for(20ms);
                value = 1;
            });
            QVERIFY(thread.running());
            QVERIFY(!thread.isCurrent());
        }
        QCOMPARE(value, 1);

        RationedThreads none(0);
        Thread refused = Thread::start([&value] { value = 2; }, none);
        QVERIFY(!refused.running());
        refused.join();
        QCOMPARE(value, 1);
    }

    // The result, or what the work threw, comes back through get() whether the
    // work ran aside or, when refused, in get() itself on the caller's thread.
    void testAwaitedResult_data()
    {
        QTest::addColumn<int>("allowed");
        QTest::newRow("on a thread") << 1;
        QTest::newRow("refused: run in get()") << 0;
    }

    void testAwaitedResult()
    {
        QFETCH(int, allowed);
        const std::thread::id caller = std::this_thread::get_id();

        RationedThreads starter(allowed);
        std::atomic<bool> ran{false};
        Awaited<std::thread::id> where = runAside(
            [&ran] {
                ran = true;
                return std::this_thread::get_id();
            },
            starter);
        QVERIFY(where.valid());
        QCOMPARE(where.aside(), allowed > 0);
        if (allowed == 0)
            QVERIFY2(!ran, "a refused task runs only when its result is asked for");
        QCOMPARE(where.get() == caller, allowed == 0);
        QVERIFY(!where.valid());

        RationedThreads again(allowed);
        auto failing = runAside([]() -> int { throw std::runtime_error("broken"); }, again);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, failing.get());
    }

    // Dropping an awaited task, or replacing it, waits for its thread: the
    // locals it uses stay valid until it is done.
    void testAwaitedWaitsWhenDropped()
    {
        std::atomic<int> done{0};
        {
            auto first = runAside([&done] {
                std::this_thread::sleep_for(30ms);
                ++done;
            });
            first = runAside([] {});
            QCOMPARE(done.load(), 1);
            first = runAside([&done] {
                std::this_thread::sleep_for(30ms);
                ++done;
            });
        }
        QCOMPARE(done.load(), 2);
    }

    // Every task runs, never more than maxThreads at once, and a serial queue
    // keeps the order posted.
    void testQueueOrderAndBound_data()
    {
        QTest::addColumn<int>("maxThreads");
        QTest::newRow("serial") << 1;
        QTest::newRow("two threads") << 2;
    }

    void testQueueOrderAndBound()
    {
        QFETCH(int, maxThreads);
        std::mutex mutex;
        std::vector<int> started;
        std::atomic<int> busy{0};
        std::atomic<int> mostBusy{0};
        RationedThreads starter(100);
        {
            TaskQueue queue(std::size_t(maxThreads), WhenRefused::runHere, starter);
            for (int i = 0; i < 12; ++i) {
                queue.post([&, i] {
                    {
                        std::lock_guard lock(mutex);
                        started.push_back(i);
                    }
                    const int now = ++busy;
                    for (int seen = mostBusy; now > seen && !mostBusy.compare_exchange_weak(seen, now);) {
                    }
                    std::this_thread::sleep_for(2ms);
                    --busy;
                });
            }
            queue.waitUntilIdle();
            QCOMPARE(started.size(), std::size_t(12));
        }
        // One thread keeps the order exactly; with more, who records first
        // is up to the scheduler.
        if (maxThreads == 1) {
            for (std::size_t i = 0; i < started.size(); ++i)
                QCOMPARE(started[i], int(i));
        }
        QVERIFY(mostBusy <= maxThreads);
        QVERIFY(starter.asked <= maxThreads);
    }

    // Once stopped, what still waits is abandoned, in order, and what runs
    // finishes; posted after the end, a task is abandoned at once.
    void testQueueAbandonsWhatWaits()
    {
        Gate gate;
        std::vector<std::string> log;
        std::mutex mutex;
        auto note = [&](std::string what) {
            std::lock_guard lock(mutex);
            log.push_back(std::move(what));
        };
        TaskQueue queue(1);
        std::promise<void> firstStarted;
        queue.post({[&] {
                        firstStarted.set_value();
                        gate.pass();
                        note("ran 1");
                    },
                    [&] { note("abandoned 1"); }});
        for (int i = 2; i <= 3; ++i)
            queue.post(
                {[&, i] { note("ran " + std::to_string(i)); }, [&, i] { note("abandoned " + std::to_string(i)); }});
        firstStarted.get_future().wait();
        queue.stop();
        gate.open();
        queue.close();
        queue.post({[&] { note("ran 4"); }, [&] { note("abandoned 4"); }});
        QCOMPARE(log, (std::vector<std::string>{"ran 1", "abandoned 2", "abandoned 3", "abandoned 4"}));
    }

    // With no thread to be had, a queue that has none runs the task in post()
    // or keeps it for the thread a later post() starts, as asked; one that has
    // a thread queues it for that thread.
    void testQueueWithoutThreads()
    {
        const std::thread::id caller = std::this_thread::get_id();
        RationedThreads none(0);
        TaskQueue here(2, WhenRefused::runHere, none);
        std::thread::id ranOn;
        here.post([&ranOn] { ranOn = std::this_thread::get_id(); });
        QCOMPARE(ranOn, caller);
        here.waitUntilIdle();

        RationedThreads later(0);
        TaskQueue waiting(1, WhenRefused::skip, later);
        std::mutex mutex;
        std::vector<int> ran;
        auto record = [&](int i) {
            return [&, i] {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            };
        };
        waiting.post(record(1));
        QVERIFY(ran.empty());
        later.allowed = 1;
        waiting.post(record(2));
        waiting.waitUntilIdle();
        QCOMPARE(ran, (std::vector<int>{1, 2}));

        // Never a thread: abandoned when the queue ends.
        RationedThreads never(0);
        bool abandoned = false;
        {
            TaskQueue forgotten(1, WhenRefused::skip, never);
            forgotten.post({[&ran] { ran.push_back(3); }, [&abandoned] { abandoned = true; }});
        }
        QVERIFY(abandoned);
        QCOMPARE(ran.size(), std::size_t(2));

        RationedThreads one(1);
        TaskQueue single(3, WhenRefused::runHere, one);
        Gate gate;
        std::vector<std::thread::id> threads;
        for (int i = 0; i < 4; ++i) {
            single.post([&] {
                gate.pass();
                std::lock_guard lock(mutex);
                threads.push_back(std::this_thread::get_id());
            });
        }
        gate.open();
        single.waitUntilIdle();
        QCOMPARE(threads.size(), std::size_t(4));
        for (const std::thread::id &id : threads) {
            QVERIFY(id != caller);
            QCOMPARE(id, threads.front());
        }
    }

    // A queue dropped from one of its own tasks neither waits for itself nor
    // hangs: that thread runs on unwatched; waitUntilIdle from a task returns.
    void testQueueDroppedFromItsOwnTask()
    {
        auto queue = std::make_unique<TaskQueue>(1);
        QVERIFY(!queue->onQueueThread());
        // Shared: the thread runs on unwatched after it answers.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> finished = done->get_future();
        queue->post([&queue, done] {
            const bool onItsThread = queue->onQueueThread();
            queue->waitUntilIdle();
            queue.reset();
            done->set_value(onItsThread);
        });
        QCOMPARE(finished.wait_for(10s), std::future_status::ready);
        QVERIFY(finished.get());
        QVERIFY(!queue);
    }
};

QTEST_GUILESS_MAIN(TestPosixThreads)
#include "tst_posixthreads.moc"
