#pragma once

namespace jiyu::preview {

// Trims what Qt Multimedia's GStreamer pipelines hold for a Live Photo's
// movie: a single decoding thread instead of one per core (each holds its own
// set of full-size frames) and short queues in front of the video sink. Brings
// up Qt's media backend if needed. Idempotent; GUI thread only. Without
// GStreamer in the process it does nothing.
void tuneGStreamerPipelines();

} // namespace jiyu::preview
