#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace jiyu::library {

// The tasks of the library's worker thread, in submission order. Once
// stopped, what is still queued is abandoned instead of run, and the loop
// returns when the queue is empty.
class WorkQueue final {
public:
    struct Task final {
        std::function<void()> run;
        std::function<void()> abandon;  // instead of run once the library is closing
    };

    WorkQueue() = default;
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    void post(Task task);
    void stop();
    // The worker thread's body.
    void runLoop();
    // Blocks until every task posted so far has run or been abandoned.
    void waitUntilIdle();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool running_ = false;
};

} // namespace jiyu::library
