#pragma once

#include "platform/mainqueue.h"

namespace jiyu::app {

// The GUI thread's queue as Qt has it: posts to the application object's
// event queue.
class QtMainQueue final : public platform::MainQueue {
public:
    void async(Step step) override;
};

} // namespace jiyu::app
