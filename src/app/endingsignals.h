#pragma once

#include "platform/livephotolibrary.h"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace jiyu::app {

// The library as the controller sees it, counting the saves under way: from
// the request for access (whose answer submits the save) until the save's own
// answer has been given. The count is what a signal handler reads to decide
// whether the process may end at once.
class CountedSaves final : public platform::LivePhotoLibrary {
public:
    // library: not owned; outlives this object.
    explicit CountedSaves(platform::LivePhotoLibrary &library);

    void requestAddAccess(AccessAnswer answer) override;
    void saveLivePhoto(platform::LivePhotoPtr verified, SaveAnswer answer) override;

    // Saves started and not yet answered, over every CountedSaves.
    static int underWay();

private:
    platform::LivePhotoLibrary &library_;
};

// What SIGTERM, SIGINT and SIGHUP do: with no save under way (CountedSaves)
// the process ends at once, by the signal's default action, as it always
// did. During a save the handler only writes the signal's number into a
// pipe; the GUI thread reads it and asks the application to quit, exactly as
// Ctrl+Q does, so the run finishes the save before the process ends
// (run.h). The run then ends the process by the same signal
// (endBySignalReceived), so whoever sent it sees it took effect. A signal the
// process ignored at start (nohup) stays ignored.
//
// One object per process, made on the GUI thread after the application
// object; it is never destroyed (the run ends with _Exit).
class EndingSignals final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EndingSignals)

public:
    explicit EndingSignals(QObject *parent = nullptr);
    ~EndingSignals() override;

    // When a signal asked the application to quit: ends the process by that
    // signal's default action. Otherwise returns.
    static void endBySignalReceived();

private:
    void readSignals();

    QSocketNotifier *notifier_ = nullptr;
};

} // namespace jiyu::app
