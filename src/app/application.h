#pragma once

#include <QApplication>

namespace jiyu::controller {
class Kelvane;
}

namespace jiyu::app {

// The application object. Its controller is told, on the GUI thread, when the
// event loop runs (launch) and when it ends; closing the last window ends it.
class Application final : public QApplication {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Application)

public:
    Application(int &argc, char **argv);
    ~Application() override;

    // Not owned: the run keeps the controller for its whole length.
    void setController(controller::Kelvane *controller);

Q_SIGNALS:
    // Once, on the GUI thread, after the first window has drawn its first
    // frame: for work that should not delay that frame.
    void firstFrameShown();
};

} // namespace jiyu::app
