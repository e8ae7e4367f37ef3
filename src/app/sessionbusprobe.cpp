#include "sessionbusprobe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace jiyu::app {

namespace {

using Clock = std::chrono::steady_clock;

// How long a session bus has to answer before the run goes without it. A bus
// answers in well under a millisecond; this leaves room for a machine under
// heavy load.
constexpr std::chrono::milliseconds sessionBusPatience{2000};

// The session bus of a run without one: a socket path that refuses at once.
constexpr char unreachableBus[] = "unix:path=/nonexistent/jiyu-session-bus-did-not-answer";

class Socket final {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; false when the time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;   // the next call on fd says what is wrong
    }
}

// Sends all of `bytes`; false when the peer is gone or the time ran out.
enum class Sent { all, failed, timedOut };
Sent sendAll(int fd, std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return Sent::timedOut;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return Sent::failed;
        }
    }
    return Sent::all;
}

// Reads what arrives until `enough` says it is enough; nullopt when the time
// ran out first, an empty string when the peer closed or failed.
template <typename Enough>
std::optional<std::string> receiveUntil(int fd, Clock::time_point deadline, Enough enough)
{
    std::string got;
    char buffer[512];
    while (!enough(got)) {
        if (!waitFor(fd, POLLIN, deadline))
            return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        else
            return std::string();
    }
    return got;
}

void putUint32(std::string &out, std::uint32_t value)
{
    // Little-endian, as the message's first byte 'l' says.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void padTo(std::string &out, std::size_t alignment)
{
    while (out.size() % alignment != 0)
        out.push_back('\0');
}

// org.freedesktop.DBus.Hello, serial 1: the first message of every client,
// which the bus answers with the client's unique name.
std::string helloMessage()
{
    std::string message{'l', '\x01', '\x00', '\x01'};   // method call, no flags, protocol 1
    putUint32(message, 0);                                // body length
    putUint32(message, 1);                                // serial
    std::string fields;
    auto field = [&fields](char code, char type, std::string_view value) {
        // Offsets count from the message's start; the fields start at 16.
        while ((16 + fields.size()) % 8 != 0)
            fields.push_back('\0');
        fields += {code, '\x01', type, '\0'};
        putUint32(fields, static_cast<std::uint32_t>(value.size()));
        fields += value;
        fields.push_back('\0');
    };
    field('\x01', 'o', "/org/freedesktop/DBus");   // path
    field('\x02', 's', "org.freedesktop.DBus");    // interface
    field('\x03', 's', "Hello");                   // member
    field('\x06', 's', "org.freedesktop.DBus");    // destination
    putUint32(message, static_cast<std::uint32_t>(fields.size()));
    message += fields;
    padTo(message, 8);
    return message;
}

std::string hexOf(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xf]);
    }
    return hex;
}

// The value of `key` in one address entry's "key=value,..." part, with its
// %XX escapes undone; nullopt when absent.
std::optional<std::string> addressValue(std::string_view parameters, std::string_view key)
{
    while (!parameters.empty()) {
        const std::size_t comma = parameters.find(',');
        const std::string_view pair = parameters.substr(0, comma);
        parameters = comma == std::string_view::npos ? std::string_view() : parameters.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != key)
            continue;
        std::string value;
        const std::string_view escaped = pair.substr(equals + 1);
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '%' && i + 2 < escaped.size()) {
                const char hex[3] = {escaped[i + 1], escaped[i + 2], '\0'};
                char *end = nullptr;
                const long byte = std::strtol(hex, &end, 16);
                if (end == hex + 2) {
                    value.push_back(static_cast<char>(byte));
                    i += 2;
                    continue;
                }
            }
            value.push_back(escaped[i]);
        }
        return value;
    }
    return std::nullopt;
}

enum class Connected { yes, refused, timedOut, notChecked };

// Connects to one "unix:" entry without blocking past the deadline.
Connected connectUnix(std::string_view parameters, Clock::time_point deadline, int &fdOut)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (const auto path = addressValue(parameters, "path")) {
        if (path->empty() || path->size() >= sizeof address.sun_path)
            return Connected::refused;
        std::memcpy(address.sun_path, path->data(), path->size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
    } else if (const auto name = addressValue(parameters, "abstract")) {
        if (name->size() + 1 > sizeof address.sun_path)
            return Connected::refused;
        std::memcpy(address.sun_path + 1, name->data(), name->size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
    } else {
        return Connected::notChecked;   // runtime=yes, dir=, tmpdir=: not for clients here
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Connected::notChecked;
    fdOut = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
        return Connected::yes;
    if (errno == EAGAIN || errno == EINPROGRESS) {
        // A listener whose queue is full: libdbus would wait here.
        if (!waitFor(fd, POLLOUT, deadline))
            return Connected::timedOut;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            return Connected::yes;
    }
    return Connected::refused;
}

// Authenticates as libdbus does (EXTERNAL, the process's user) and says
// Hello; answers when any reply comes.
BusAnswer converse(int fd, Clock::time_point deadline)
{
    const std::string uid = std::to_string(::geteuid());
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hexOf(uid) + "\r\n";
    switch (sendAll(fd, auth, deadline)) {
    case Sent::timedOut:
        return BusAnswer::silent;
    case Sent::failed:
        return BusAnswer::answers;   // gone at once: libdbus fails at once too
    case Sent::all:
        break;
    }
    const auto line = receiveUntil(fd, deadline, [](const std::string &got) { return got.find("\r\n") != std::string::npos; });
    if (!line)
        return BusAnswer::silent;
    if (line->rfind("OK ", 0) != 0)
        return BusAnswer::answers;   // closed, or refused us: an answer either way
    switch (sendAll(fd, "BEGIN\r\n" + helloMessage(), deadline)) {
    case Sent::timedOut:
        return BusAnswer::silent;
    case Sent::failed:
        return BusAnswer::answers;
    case Sent::all:
        break;
    }
    const auto reply = receiveUntil(fd, deadline, [](const std::string &got) { return !got.empty(); });
    return reply ? BusAnswer::answers : BusAnswer::silent;
}

} // namespace

BusAnswer probeBus(const std::string &address, std::chrono::milliseconds within)
{
    const Clock::time_point deadline = Clock::now() + within;
    std::string_view entries = address;
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(';');
        const std::string_view entry = entries.substr(0, semicolon);
        entries = semicolon == std::string_view::npos ? std::string_view() : entries.substr(semicolon + 1);
        if (entry.empty())
            continue;
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || entry.substr(0, colon) != "unix")
            return BusAnswer::notChecked;   // libdbus would try this one: no verdict
        int fd = -1;
        const Connected connected = connectUnix(entry.substr(colon + 1), deadline, fd);
        const Socket socket(fd);
        switch (connected) {
        case Connected::refused:
            continue;   // libdbus goes on to the next entry
        case Connected::notChecked:
            return BusAnswer::notChecked;
        case Connected::timedOut:
            return BusAnswer::silent;
        case Connected::yes:
            return converse(socket.fd(), deadline);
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
