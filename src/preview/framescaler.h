#pragma once

#include <QImage>
#include <QSize>

class QVideoFrame;

namespace jiyu::preview {

// Converts a planar or semi-planar 8-bit YUV 4:2:0 frame straight to an RGB
// image of `size`, averaging the luma under each output pixel, without the
// frame's rotation. Reading the frame once at the size it is shown costs a
// small fraction of QVideoFrame::toImage(), which converts the whole frame and
// turns it before anything is scaled. Returns a null image for other pixel
// formats, a frame that cannot be mapped, or an empty size.
QImage scaledFrameImage(const QVideoFrame &frame, QSize size);

} // namespace jiyu::preview
