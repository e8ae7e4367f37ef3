/*
 * Runs posted tasks one at a time, in post order, on the thread that calls runLoop; post, stop and
 * waitUntilIdle share one mutex. After stop, each task still queued gets abandon instead of run,
 * and the loop returns once the queue is empty.
 */
#include "workqueue.h"

namespace jiyu::library {

void WorkQueue::post(Task task)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    wake_.notify_one();
}

void WorkQueue::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
}

void WorkQueue::runLoop()
{
    for (;;) {
        Task task;
        bool closing = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
            // Read when the task is taken, so any task taken after stop is abandoned.
            closing = stopping_;
            running_ = true;
        }
        if (closing)
            task.abandon();
        else
            task.run();
        std::lock_guard lock(mutex_);
        running_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

void WorkQueue::waitUntilIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !running_; });
}

} // namespace jiyu::library
