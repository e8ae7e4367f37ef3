#include "sessionbusprobe.h"

#include "posix/sharedlibrary.h"
#include "posix/threads.h"

#include <gio/gio.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace jiyu::app {

namespace {

using Clock = std::chrono::steady_clock;

// How long a session bus has to answer before the run goes without it. A bus
// answers in well under a millisecond; this leaves room for a machine under
// heavy load.
constexpr std::chrono::milliseconds sessionBusPatience{2000};

// The session bus of a run without one: a socket path that refuses at once.
constexpr char unreachableBus[] = "unix:path=/nonexistent/jiyu-session-bus-did-not-answer";

// GIO's D-Bus client, loaded when there is a bus to ask rather than linked:
// a run without a session bus loads nothing for the check. libgio comes with
// GLib (Debian package libglib2.0-0), which Qt loads anyway.
struct Gio final {
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancel = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&g_dbus_address_get_stream_sync) addressGetStream = nullptr;
    decltype(&g_dbus_connection_new_sync) connectionNew = nullptr;
    decltype(&g_dbus_connection_call_sync) call = nullptr;
    decltype(&g_variant_unref) variantUnref = nullptr;
    decltype(&g_io_error_quark) ioErrorQuark = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    bool loaded = false;

    static const Gio &instance()
    {
        static const Gio gio;
        return gio;
    }

private:
    Gio()
    {
        const posix::SharedLibrary library("libgio-2.0.so.0");
        // GObject's and GLib's functions are found through libgio, which
        // depends on both.
        loaded = library.resolve(cancellableNew, "g_cancellable_new") && library.resolve(cancel, "g_cancellable_cancel")
            && library.resolve(objectUnref, "g_object_unref")
            && library.resolve(addressGetStream, "g_dbus_address_get_stream_sync")
            && library.resolve(connectionNew, "g_dbus_connection_new_sync")
            && library.resolve(call, "g_dbus_connection_call_sync") && library.resolve(variantUnref, "g_variant_unref")
            && library.resolve(ioErrorQuark, "g_io_error_quark") && library.resolve(errorFree, "g_error_free");
    }
};

// One GObject reference, dropped when this goes.
template <typename T>
class Owned final {
public:
    explicit Owned(T *object = nullptr) : object_(object) {}
    ~Owned() { reset(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    T *get() const { return object_; }
    void reset(T *object = nullptr)
    {
        if (object_)
            Gio::instance().objectUnref(object_);
        object_ = object;
    }

private:
    T *object_;
};

// What a failed GIO step said, taken and freed.
class Failure final {
public:
    Failure() = default;
    ~Failure()
    {
        if (error_)
            Gio::instance().errorFree(error_);
    }
    Failure(const Failure &) = delete;
    Failure &operator=(const Failure &) = delete;
    GError **out() { return &error_; }
    bool is(GIOErrorEnum code) const
    {
        return error_ && error_->domain == Gio::instance().ioErrorQuark() && error_->code == code;
    }

private:
    GError *error_ = nullptr;
};

// Cancels `cancellable` when the deadline passes first, from a thread of its
// own; finished() before then lets that thread go without cancelling.
class Deadline final {
public:
    Deadline(GCancellable *cancellable, Clock::time_point when)
    {
        thread_ = posix::Thread::start([this, cancellable, when] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, when, [this] { return finished_; }))
                Gio::instance().cancel(cancellable);
        });
    }
    ~Deadline() { finished(); }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    bool running() const { return thread_.running(); }

    void finished()
    {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    posix::Thread thread_;
};

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 1;
}

// Whether one address entry's "key=value,..." part names `key`.
bool hasKey(std::string_view parameters, std::string_view key)
{
    while (!parameters.empty()) {
        const std::size_t comma = parameters.find(',');
        const std::string_view pair = parameters.substr(0, comma);
        parameters = comma == std::string_view::npos ? std::string_view() : parameters.substr(comma + 1);
        if (pair.substr(0, pair.find('=')) == key)
            return true;
    }
    return false;
}

enum class Connected { yes, refused, timedOut };

// Connects to one "unix:" entry. A listener whose queue is full takes the
// connection later, as libdbus waits for it: asked again until the deadline.
Connected connect(const std::string &entry, GCancellable *cancellable, Clock::time_point deadline,
                  Owned<GIOStream> &stream)
{
    const Gio &gio = Gio::instance();
    for (;;) {
        Failure failure;
        GIOStream *made = gio.addressGetStream(entry.c_str(), nullptr, cancellable, failure.out());
        if (made) {
            stream.reset(made);
            return Connected::yes;
        }
        if (failure.is(G_IO_ERROR_CANCELLED))
            return Connected::timedOut;
        if (!failure.is(G_IO_ERROR_WOULD_BLOCK))
            return Connected::refused;
        if (Clock::now() >= deadline)
            return Connected::timedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Authenticates as every client does and says Hello; answers when any reply
// comes, a refusal or a closed connection included.
BusAnswer converse(GIOStream *stream, GCancellable *cancellable, Clock::time_point deadline)
{
    const Gio &gio = Gio::instance();
    Failure failure;
    const Owned<GDBusConnection> connection(gio.connectionNew(
        stream, nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable, failure.out()));
    if (!connection.get())
        return failure.is(G_IO_ERROR_CANCELLED) ? BusAnswer::silent : BusAnswer::answers;
    Failure callFailure;
    GVariant *reply =
        gio.call(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                 nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, millisecondsLeft(deadline), cancellable, callFailure.out());
    if (reply) {
        gio.variantUnref(reply);
        return BusAnswer::answers;
    }
    return callFailure.is(G_IO_ERROR_CANCELLED) || callFailure.is(G_IO_ERROR_TIMED_OUT) ? BusAnswer::silent
                                                                                        : BusAnswer::answers;
}

// One entry, within what is left of the time.
enum class EntryAnswer { answers, silent, refused };
EntryAnswer askEntry(const std::string &entry, GCancellable *cancellable, Clock::time_point deadline)
{
    Owned<GIOStream> stream;
    switch (connect(entry, cancellable, deadline, stream)) {
    case Connected::refused: return EntryAnswer::refused;
    case Connected::timedOut: return EntryAnswer::silent;
    case Connected::yes: break;
    }
    return converse(stream.get(), cancellable, deadline) == BusAnswer::silent ? EntryAnswer::silent
                                                                              : EntryAnswer::answers;
}

} // namespace

BusAnswer probeBus(const std::string &address, std::chrono::milliseconds within)
{
    const Clock::time_point deadline = Clock::now() + within;
    const Gio &gio = Gio::instance();
    if (!gio.loaded)
        return BusAnswer::notChecked;
    const Owned<GCancellable> cancellable(gio.cancellableNew());
    Deadline timer(cancellable.get(), deadline);
    if (!timer.running())
        return BusAnswer::notChecked; // nothing could stop a wait: left to Qt
    std::string_view entries = address;
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(';');
        const std::string_view entry = entries.substr(0, semicolon);
        entries = semicolon == std::string_view::npos ? std::string_view() : entries.substr(semicolon + 1);
        if (entry.empty())
            continue;
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || entry.substr(0, colon) != "unix")
            return BusAnswer::notChecked; // libdbus would try this one: no verdict
        const std::string_view parameters = entry.substr(colon + 1);
        if (!hasKey(parameters, "path") && !hasKey(parameters, "abstract"))
            return BusAnswer::notChecked; // runtime=yes, dir=, tmpdir=: not for clients here
        switch (askEntry(std::string(entry), cancellable.get(), deadline)) {
        case EntryAnswer::refused: continue; // libdbus goes on to the next entry
        case EntryAnswer::silent: return BusAnswer::silent;
        case EntryAnswer::answers: return BusAnswer::answers;
        }
    }
    // Nothing takes the connection: Qt finds no bus at once.
    return BusAnswer::answers;
}

void goWithoutSilentSessionBus()
{
    std::string address;
    if (const char *set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set && *set) {
        address = set;
    } else if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        // libdbus's choice when the variable is unset: the user bus socket.
        const std::string socketPath = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return;
        address = "unix:path=" + socketPath;
    } else {
        return;
    }
    if (probeBus(address, sessionBusPatience) != BusAnswer::silent)
        return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachableBus, 1);
    std::fprintf(stderr,
                 "霁屿：会话总线（D-Bus，%s）在 %lld 秒内没有应答，本次运行不使用它。"
                 "屏幕阅读器等辅助技术读不到窗口（除非 AT_SPI_BUS_ADDRESS 直接给出辅助技术总线），"
                 "存入后也没有桌面通知。\n"
                 "Jiyu: the session bus (D-Bus, %s) did not answer within %lld s; this run goes without it. "
                 "Screen readers and other assistive technology cannot read the window (unless AT_SPI_BUS_ADDRESS "
                 "names the accessibility bus directly), and no desktop notification follows a save.\n",
                 address.c_str(), static_cast<long long>(sessionBusPatience.count() / 1000), address.c_str(),
                 static_cast<long long>(sessionBusPatience.count() / 1000));
    std::fflush(stderr);
}

} // namespace jiyu::app
