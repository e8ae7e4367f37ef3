#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace jiyu::posix {

// The one way this program runs work away from the GUI thread. Every thread
// is started by a ThreadStarter, and every kind of start below says what
// happens when the system has no thread to give (std::thread's
// std::system_error): the work runs here, on the caller's thread, or the
// caller is told there is no thread. Nothing here throws for want of one.

// Starts threads. The system's (systemThreads()) is what the program uses; a
// subclass may refuse to, so that the refused path can be driven.
class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    // A thread running body, or an empty one (not joinable) when the system
    // refuses a thread; body has then not run.
    virtual std::thread start(std::function<void()> body);
};
ThreadStarter &systemThreads();

// What a start does when no thread is to be had.
enum class WhenRefused {
    // Not now. A detached start drops the work: it was only a head start. A
    // queue keeps the task for the thread a later post() starts, or abandons
    // it when the queue ends.
    skip,
    // On the caller's thread, before the call returns.
    runHere,
};

// Runs work on a thread nobody waits for; the process may end while it runs.
// True when it runs on a thread of its own.
bool startDetached(std::function<void()> work, WhenRefused whenRefused, ThreadStarter &starter = systemThreads());

// A thread of its own that is waited for: joined at the latest when the
// handle goes. An empty handle (no thread was to be had) has run nothing;
// the caller decides what to do instead.
class Thread final {
public:
    Thread() = default;
    static Thread start(std::function<void()> work, ThreadStarter &starter = systemThreads());
    ~Thread() { join(); }
    Thread(Thread &&) noexcept = default;
    Thread &operator=(Thread &&other) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    bool running() const { return thread_.joinable(); }
    // Whether the caller is this thread.
    bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
    // Waits for the thread; nothing when it is empty, or already joined.
    void join();
    // Lets the thread run on unwatched, for a thread that drops its own handle.
    void detach();

private:
    explicit Thread(std::thread thread) : thread_(std::move(thread)) {}
    std::thread thread_;
};

// A result computed on a thread of its own and awaited: get() waits for it
// and hands it over (or rethrows what the work threw). When no thread is to
// be had the work runs in get(), on the caller's thread; it does not run at
// all if nobody asks. Dropping the handle waits for a running thread, so the
// work may refer to the caller's locals.
template <typename Result>
class Awaited final {
public:
    Awaited() = default;
    template <typename Work>
    Awaited(Work &&work, ThreadStarter &starter)
        : task_(std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work)))
        , result_(task_->get_future())
        , thread_(Thread::start([task = task_] { (*task)(); }, starter))
    {
    }
    ~Awaited() = default;
    Awaited(Awaited &&) noexcept = default;
    Awaited &operator=(Awaited &&) noexcept = default;
    Awaited(const Awaited &) = delete;
    Awaited &operator=(const Awaited &) = delete;

    bool valid() const { return result_.valid(); }
    // Whether the work runs on a thread of its own rather than in get().
    bool aside() const { return thread_.running(); }

    Result get()
    {
        if (!thread_.running() && result_.valid() && task_)
            (*std::exchange(task_, nullptr))();
        thread_.join();
        task_.reset();
        return result_.get();
    }

private:
    std::shared_ptr<std::packaged_task<Result()>> task_;
    std::future<Result> result_;
    // Last, so that it goes (and is joined) first.
    Thread thread_;
};

template <typename Work>
auto runAside(Work &&work, ThreadStarter &starter = systemThreads())
{
    return Awaited<std::invoke_result_t<std::decay_t<Work> &>>(std::forward<Work>(work), starter);
}

// Tasks run in the order they are posted by up to maxThreads threads of the
// queue's own, started as tasks arrive and kept until the queue goes; with
// one thread, a serial queue. When the system refuses a thread and the queue
// has none, whenRefused decides: the task runs inside post(), or it waits.
//
// stop() (and close() and the destructor) ends the queue: a task still
// waiting then has its abandon run instead of its run, in order, and the
// threads end once the queue is empty. close() and the destructor wait for
// them, except when called from one of the queue's own tasks: that thread
// runs on unwatched until its task returns. Posted after the end, a task is
// abandoned at once.
class TaskQueue final {
public:
    struct Task final {
        std::function<void()> run;
        std::function<void()> abandon; // instead of run once the queue is stopping; may be empty
    };

    explicit TaskQueue(std::size_t maxThreads = 1, WhenRefused whenRefused = WhenRefused::runHere,
                       ThreadStarter &starter = systemThreads());
    ~TaskQueue();
    TaskQueue(const TaskQueue &) = delete;
    TaskQueue &operator=(const TaskQueue &) = delete;

    void post(Task task);
    void post(std::function<void()> run) { post(Task{std::move(run), {}}); }
    void stop();
    // Stops, waits for the queue's threads, and abandons what they left.
    void close();
    // Blocks until every task posted so far has run or been abandoned; at
    // once when called from one of the queue's own tasks, or while the queue
    // has no thread.
    void waitUntilIdle();
    // Whether the caller is one of the queue's threads.
    bool onQueueThread() const;

private:
    struct Shared;
    static void runLoop(const std::shared_ptr<Shared> &shared);
    static void runOne(Shared &shared, Task &task);

    const std::size_t maxThreads_;
    const WhenRefused whenRefused_;
    ThreadStarter &starter_;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex threadsMutex_;
    std::vector<Thread> threads_;
};

} // namespace jiyu::posix
