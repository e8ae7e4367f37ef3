#pragma once

// The parts of the preview's pipeline that playbin is given or that it makes:
// the video sink, and what each element it adds is set to, a guard in front
// of every video decoder included. For movieplayback.cpp.

#include "gstreamerlibrary.h"

#include <QLoggingCategory>
#include <QSize>

#include <atomic>
#include <memory>

namespace jiyu::preview {

Q_DECLARE_LOGGING_CATEGORY(lcMoviePlayback)

// The video sink: a bin that scales and converts each frame to BGRx no larger
// than `limit` in one pass, from whatever layout the decoder delivers, and
// hands it to `callbacks` with `data`, which `destroy` frees when the sink
// goes. Null, with `data` freed, when GStreamer lacks an element.
GstElement *makeVideoSink(QSize limit, GstAppSinkCallbacks callbacks, gpointer data, GDestroyNotify destroy);

// Sets up an element playbin adds, on whichever thread adds it, before the
// element is linked or started: every video decoder gets a FrameSizeGuard in
// front of it, whose refusal sets *refused (held as long as the guard is);
// libav's decoders decode on one thread without holding frames back; the
// video queue and the decoders' input queues stay small.
void setUpPlaybinElement(GstElement *element, const std::shared_ptr<std::atomic<bool>> &refused);

} // namespace jiyu::preview
