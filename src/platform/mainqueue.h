#pragma once

#include <functional>

namespace jiyu::platform {

// The GUI thread's queue.
//
// Threads: async may be called from any thread. The step runs later on the GUI
// thread, after the work running there now; steps run in submission order.
class MainQueue {
public:
    using Step = std::function<void()>;

    MainQueue() = default;
    virtual ~MainQueue() = default;
    MainQueue(const MainQueue &) = delete;
    MainQueue &operator=(const MainQueue &) = delete;

    virtual void async(Step step) = 0;
};

} // namespace jiyu::platform
