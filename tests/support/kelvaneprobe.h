/*
 * Static accessors for the tests: each reads one private field of a const Kelvane and returns it
 * unchanged, so tests can inspect widgets, the shown resources, the pending verification id and
 * the selection without changing anything.
 */
#pragma once

#include "controller/kelvane.h"

namespace jiyu::controller {

// Read-only view of the controller's private fields for the tests.
struct KelvaneProbe final {
    static QMainWindow *window(const Kelvane &k) { return k.window; }
    static platform::LivePhotoView *preview(const Kelvane &k) { return k.preview; }
    static QLabel *message(const Kelvane &k) { return k.message; }
    static QPushButton *save(const Kelvane &k) { return k.save; }
    static QPushButton *choose(const Kelvane &k) { return k.choose; }
    static platform::LivePhotoPtr resources(const Kelvane &k) { return k.resources; }
    static std::optional<platform::VerificationID> requestID(const Kelvane &k) { return k.requestID; }
    static QUuid selection(const Kelvane &k) { return k.selection; }
};

} // namespace jiyu::controller
