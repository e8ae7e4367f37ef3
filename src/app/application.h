#pragma once

#include <QApplication>

namespace jiyu::core {
class Kelvane;
}

namespace jiyu::app {

// The application object. Its delegate gets the launch, last-window-closed
// and will-terminate callbacks on the GUI thread.
class Application final : public QApplication {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Application)

public:
    Application(int &argc, char **argv);
    ~Application() override;

    // Not owned: the entry point keeps the delegate for the whole run.
    void setDelegate(core::Kelvane *delegate);

Q_SIGNALS:
    // Once, on the GUI thread, after the first window has drawn its first
    // frame: for work that should not delay that frame.
    void firstFrameShown();
};

} // namespace jiyu::app
