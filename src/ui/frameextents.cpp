#include "frameextents.h"

#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QWidget>
#include <QWindow>

#if __has_include(<xcb/xcb.h>) && QT_CONFIG(xcb)
#define JIYU_HAVE_XCB 1
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <thread>

namespace jiyu::ui {

#ifdef JIYU_HAVE_XCB

namespace {

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Whether the window manager lists atom in _NET_SUPPORTED on the root window.
bool supported(xcb_connection_t *connection, xcb_window_t root, xcb_atom_t atom)
{
    const xcb_atom_t list = internAtom(connection, "_NET_SUPPORTED");
    if (list == XCB_ATOM_NONE)
        return false;
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, list, XCB_ATOM_ATOM, 0, 4096), nullptr));
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_ATOM)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(xcb_atom_t));
    return std::find(atoms, atoms + count, atom) != atoms + count;
}

// left, right, top, bottom in the screen's pixels, once the property is set.
std::optional<std::array<uint32_t, 4>> frameExtents(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t atom)
{
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL || reply->value_len != 4)
        return std::nullopt;
    const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    return std::array<uint32_t, 4>{values[0], values[1], values[2], values[3]};
}

} // namespace

std::optional<QMargins> requestFrameExtents(QWidget *window, std::chrono::milliseconds wait)
{
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection || !window || !window->isWindow())
        return std::nullopt;
    // The window as the window manager will see it: its type, title and
    // decoration hints are set when Qt creates it.
    const auto id = xcb_window_t(window->winId());
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!id || !screens.rem)
        return std::nullopt;
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr));
    const xcb_window_t root = tree ? tree->root : screens.data->root;

    const xcb_atom_t request = internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t extents = internAtom(connection, "_NET_FRAME_EXTENTS");
    if (request == XCB_ATOM_NONE || extents == XCB_ATOM_NONE || !supported(connection, root, request))
        return std::nullopt;

    // An estimate set earlier (a window shown before) would be taken for the
    // answer.
    xcb_delete_property(connection, id, extents);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = request;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);

    // Qt's own reader thread takes the events of this connection, so the
    // answer is looked for rather than waited for; a window manager that
    // offers the request answers within a few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (const auto found = frameExtents(connection, id, extents)) {
            const auto &[left, right, top, bottom] = *found;
            // The screen's pixels to the window's logical ones (QT_SCALE_FACTOR).
            const double ratio = window->windowHandle() ? window->windowHandle()->devicePixelRatio() : 1.0;
            const auto logical = [ratio](uint32_t pixels) { return int(std::ceil(double(pixels) / ratio)); };
            return QMargins(logical(left), logical(top), logical(right), logical(bottom));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

#else

std::optional<QMargins> requestFrameExtents(QWidget *, std::chrono::milliseconds)
{
    return std::nullopt;
}

#endif

} // namespace jiyu::ui
