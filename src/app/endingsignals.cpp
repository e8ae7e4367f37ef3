#include "endingsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace jiyu::app {

namespace {

// Read by the signal handler: lock-free atomics only.
std::atomic<int> savesUnderWay{0};
std::atomic<int> signalPipeWrite{-1};
// The first signal that asked the application to quit, 0 before.
std::atomic<int> endingSignal{0};

static_assert(std::atomic<int>::is_always_lock_free);

constexpr int endingSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe: atomics, write(2), sigaction(2), raise(3).
extern "C" void onEndingSignal(int number)
{
    const int savedErrno = errno;
    const int fd = signalPipeWrite.load();
    if (savesUnderWay.load() > 0 && fd >= 0) {
        int none = 0;
        endingSignal.compare_exchange_strong(none, number);
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe already holds a wake-up; nothing is lost.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
        errno = savedErrno;
        return;
    }
    // Nothing to finish: the default action, delivered as soon as this
    // handler returns and unblocks the signal.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(number, &byDefault, nullptr);
    ::raise(number);
    errno = savedErrno;
}

} // namespace

CountedSaves::CountedSaves(platform::LivePhotoLibrary &library) : library_(library) {}

void CountedSaves::requestAddAccess(AccessAnswer answer)
{
    // Counted from here: a granted answer submits the save from inside
    // itself, before this count is taken back.
    savesUnderWay.fetch_add(1);
    library_.requestAddAccess([answer = std::move(answer)](platform::PhotoAccess access) {
        if (answer)
            answer(access);
        savesUnderWay.fetch_sub(1);
    });
}

void CountedSaves::saveLivePhoto(platform::LivePhotoPtr verified, SaveAnswer answer)
{
    savesUnderWay.fetch_add(1);
    library_.saveLivePhoto(std::move(verified), [answer = std::move(answer)](const platform::SaveResult &result) {
        if (answer)
            answer(result);
        savesUnderWay.fetch_sub(1);
    });
}

int CountedSaves::underWay()
{
    return savesUnderWay.load();
}

EndingSignals::EndingSignals(QObject *parent) : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // No pipe: the signals keep their default action, as before.
        std::perror("jiyu: pipe2");
        return;
    }
    signalPipeWrite.store(fds[1]);
    notifier_ = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &EndingSignals::readSignals);

    struct sigaction handler {};
    handler.sa_handler = onEndingSignal;
    sigemptyset(&handler.sa_mask);
    // A signal never interrupts a call of another thread half-way.
    handler.sa_flags = SA_RESTART;
    for (const int number : endingSignalNumbers) {
        struct sigaction before {};
        if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &handler, nullptr);
    }
}

EndingSignals::~EndingSignals() = default;

void EndingSignals::readSignals()
{
    unsigned char bytes[16];
    while (::read(static_cast<int>(notifier_->socket()), bytes, sizeof bytes) > 0) {
    }
    // As the menu's 退出霁屿 does.
    QCoreApplication::quit();
}

void EndingSignals::endBySignalReceived()
{
    const int number = endingSignal.load();
    if (number == 0)
        return;
    std::fflush(nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(number, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    std::_Exit(128 + number);
}

} // namespace jiyu::app
