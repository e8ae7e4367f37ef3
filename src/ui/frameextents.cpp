#include "frameextents.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QWidget>
#include <QWindow>
#include <qguiapplication_platform.h>

#if __has_include(<xcb/xcb.h>) && QT_CONFIG(xcb)
#define JIYU_HAVE_XCB 1
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The extents in the window's logical pixels (QT_SCALE_FACTOR, or the scale
// Qt derives from QT_FONT_DPI), rounded up.
QMargins logicalFrame(const QWidget *window, const std::array<uint32_t, 4> &extents)
{
    const auto &[left, right, top, bottom] = extents;
    const double ratio = window->windowHandle() ? window->windowHandle()->devicePixelRatio() : 1.0;
    const auto logical = [ratio](uint32_t pixels) { return int(std::ceil(double(pixels) / ratio)); };
    return QMargins(logical(left), logical(top), logical(right), logical(bottom));
}

xcb_connection_t *x11Connection()
{
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Sees the window manager set _NET_FRAME_EXTENTS on one window. Qt's own
// handling of the event (which marks its copy of the extents stale) comes
// after this filter, so the extents are taken up once it has run.
class FrameExtentsWatch final : public QObject, public QAbstractNativeEventFilter {
public:
    Q_DISABLE_COPY_MOVE(FrameExtentsWatch)
    FrameExtentsWatch(QWidget *window, xcb_atom_t atom, std::function<void(const QMargins &)> changed)
        : QObject(window)
        , window_(window)
        , id_(xcb_window_t(window->winId()))
        , atom_(atom)
        , changed_(std::move(changed))
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~FrameExtentsWatch() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto *property = static_cast<const xcb_property_notify_event_t *>(message);
        if (property->window == id_ && property->atom == atom_ && property->state == XCB_PROPERTY_NEW_VALUE)
            QMetaObject::invokeMethod(this, &FrameExtentsWatch::takeUp, Qt::QueuedConnection);
        return false;
    }

private:
    void takeUp()
    {
        xcb_connection_t *connection = x11Connection();
        const auto found = connection ? frameExtents(connection, id_, atom_) : std::nullopt;
        if (!found || !window_)
            return;
        // A resize event to the window that resizes nothing makes Qt read
        // the frame again. (A move event would also move the widget to
        // wherever the window was last seen, which while the window manager
        // frames it can be the screen's corner.)
        if (QWindow *handle = window_->windowHandle()) {
            QResizeEvent resize(handle->size(), handle->size());
            QCoreApplication::sendEvent(handle, &resize);
        }
        changed_(logicalFrame(window_, *found));
    }

    QPointer<QWidget> window_;
    xcb_window_t id_;
    xcb_atom_t atom_;
    std::function<void(const QMargins &)> changed_;
};

} // namespace

void watchFrameExtents(QWidget *window, std::function<void(const QMargins &)> changed)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection || !window || !window->isWindow() || !window->winId())
        return;
    const xcb_atom_t extents = internAtom(connection, "_NET_FRAME_EXTENTS");
    if (extents != XCB_ATOM_NONE)
        new FrameExtentsWatch(window, extents, std::move(changed));
}

std::optional<QMargins> requestFrameExtents(QWidget *window, std::chrono::milliseconds wait)
{
    xcb_connection_t *connection = x11Connection();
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
        if (const auto found = frameExtents(connection, id, extents))
            return logicalFrame(window, *found);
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

void watchFrameExtents(QWidget *, std::function<void(const QMargins &)>) {}

#endif

} // namespace jiyu::ui
