#pragma once

#include <QImage>
#include <QSize>

class QVideoFrame;

namespace jiyu::preview {

// Converts a video frame straight to an RGB image of `size`, averaging the
// luma under each output pixel, without the frame's rotation. Reads every
// layout Qt's GStreamer sink hands over: planar and semi-planar YUV 4:2:0 and
// 4:2:2, packed 4:2:2 and 4:4:4, 8 and 16-bit samples (10-bit in either
// alignment), grey, and the RGB formats.
//
// QVideoFrame::toImage() is never used: Qt 6.4 crashes in it for some of these
// formats when it runs without OpenGL, and it converts and turns the whole
// frame before anything is scaled. Returns a null image for the formats no
// decoder delivers here (IMC, JPEG, GPU-only surfaces), a frame that cannot be
// mapped or whose planes are too short for its size, or an empty size.
QImage scaledFrameImage(const QVideoFrame &frame, QSize size);

} // namespace jiyu::preview
