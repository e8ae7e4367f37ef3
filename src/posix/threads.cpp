#include "threads.h"

#include <system_error>

namespace jiyu::posix {

std::thread ThreadStarter::start(std::function<void()> body)
{
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error &) {
        return {};
    }
}

ThreadStarter &systemThreads()
{
    static ThreadStarter system;
    return system;
}

bool startDetached(std::function<void()> work, WhenRefused whenRefused, ThreadStarter &starter)
{
    // The starter gets a copy: a refused start may already have consumed it.
    std::thread thread = starter.start(work);
    if (thread.joinable()) {
        thread.detach();
        return true;
    }
    if (whenRefused == WhenRefused::runHere)
        work();
    return false;
}

// --- Thread

Thread Thread::start(std::function<void()> work, ThreadStarter &starter)
{
    return Thread(starter.start(std::move(work)));
}

Thread &Thread::operator=(Thread &&other) noexcept
{
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Thread::join()
{
    if (thread_.joinable())
        thread_.join();
}

void Thread::detach()
{
    if (thread_.joinable())
        thread_.detach();
}

// --- TaskQueue

struct TaskQueue::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Task> queue;
    std::size_t running = 0; // tasks under way
    std::size_t alive = 0;   // threads that will still look at the queue
    bool stopping = false;
};

TaskQueue::TaskQueue(std::size_t maxThreads, WhenRefused whenRefused, ThreadStarter &starter)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads)
    , whenRefused_(whenRefused)
    , starter_(starter)
    , shared_(std::make_shared<Shared>())
{
}

TaskQueue::~TaskQueue()
{
    close();
}

void TaskQueue::close()
{
    stop();
    // Joined outside the lock: a task that posts while the queue ends must
    // not wait for it.
    std::vector<Thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads = std::move(threads_);
        threads_.clear();
    }
    for (Thread &thread : threads) {
        if (thread.isCurrent())
            thread.detach(); // dropped from its own task: the thread holds the shared part
        else
            thread.join();
    }
    // What waited for a thread that was never to be had.
    for (;;) {
        Task left;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->alive > 0 || shared_->queue.empty())
                return;
            left = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            ++shared_->running;
        }
        runOne(*shared_, left);
    }
}

void TaskQueue::post(Task task)
{
    {
        std::lock_guard threadsLock(threadsMutex_);
        std::unique_lock lock(shared_->mutex);
        // While a thread of the queue lives, it takes the task: run it, or
        // once stopping, abandon it.
        const bool wantThread = !shared_->stopping && threads_.size() < maxThreads_
            && shared_->queue.size() + shared_->running >= threads_.size();
        if (!wantThread && shared_->alive > 0) {
            shared_->queue.push_back(std::move(task));
            shared_->wake.notify_one();
            return;
        }
        if (wantThread) {
            shared_->queue.push_back(std::move(task));
            shared_->wake.notify_one();
            ++shared_->alive;
            lock.unlock();
            Thread thread = Thread::start([shared = shared_] { runLoop(shared); }, starter_);
            lock.lock();
            if (thread.running()) {
                threads_.push_back(std::move(thread));
                return;
            }
            --shared_->alive;
            if (shared_->alive > 0 || shared_->queue.empty() || whenRefused_ == WhenRefused::skip)
                return; // the threads there are, or the next one started, take it in turn
            // No thread at all: the task (the only one waiting) runs here.
            task = std::move(shared_->queue.front());
            shared_->queue.pop_front();
        }
        ++shared_->running;
    }
    runOne(*shared_, task);
}

void TaskQueue::runOne(Shared &shared, Task &task)
{
    bool closing = false;
    {
        std::lock_guard lock(shared.mutex);
        closing = shared.stopping;
    }
    if (!closing)
        task.run();
    else if (task.abandon)
        task.abandon();
    std::lock_guard lock(shared.mutex);
    --shared.running;
    if (shared.queue.empty() && shared.running == 0)
        shared.idle.notify_all();
}

void TaskQueue::stop()
{
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
}

void TaskQueue::waitUntilIdle()
{
    {
        // Without a thread nothing waits: what ran here has run.
        std::lock_guard lock(threadsMutex_);
        if (threads_.empty())
            return;
        for (const Thread &thread : threads_) {
            if (thread.isCurrent())
                return;
        }
    }
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait(lock, [this] { return shared_->queue.empty() && shared_->running == 0; });
}

bool TaskQueue::onQueueThread() const
{
    std::lock_guard lock(threadsMutex_);
    for (const Thread &thread : threads_) {
        if (thread.isCurrent())
            return true;
    }
    return false;
}

void TaskQueue::runLoop(const std::shared_ptr<Shared> &shared)
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            if (shared->queue.empty()) {
                --shared->alive;
                return;
            }
            task = std::move(shared->queue.front());
            shared->queue.pop_front();
            ++shared->running;
        }
        runOne(*shared, task);
    }
}

} // namespace jiyu::posix
