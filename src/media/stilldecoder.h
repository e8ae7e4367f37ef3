#pragma once

// Decodes a Live Photo's JPEG still to its last scan, reduced for the preview
// by the decoder's DCT scaling, with libjpeg-turbo. A still that cannot be
// decoded cleanly (a cut file, corrupt entropy data) is refused, and so is one
// whose declared size would make the decode too big to be worth waiting for.

#include "bytesource.h"

#include <QImage>
#include <QSize>

#include <cstdint>

namespace jiyu::media {

// No camera writes more than this; phones stop near 50 megapixels. The side
// bound is the largest a JPEG frame header can hold.
inline constexpr std::uint64_t maxStillPixels = 200'000'000;
inline constexpr int maxStillSide = 65535;
// What the decoder may allocate for one still. A progressive or otherwise
// multi-scan JPEG keeps every DCT coefficient of the image until its last
// scan (2 bytes each); a 50-megapixel 4:2:0 still needs about 150 MB of them.
inline constexpr std::uint64_t stillMemoryBudget = 256ull * 1024 * 1024;
// Each scan of a progressive still is a pass over all its coefficients; real
// encoders write about ten. Many tiny scans would make a small file cost
// minutes of work.
inline constexpr int maxStillScans = 100;
// The still is decoded to cover its fit into the device pixels its caller
// names; by default those of the 380x360 preview at a scale factor of 2.
inline constexpr QSize stillFitBox{760, 720};

enum class StillDecodeResult {
    ok,
    undecodable, // not a JPEG libjpeg accepts, or a warning about its data
    tooLarge,    // declared size, decode memory or scans beyond the bounds above
};

struct DecodedStill final {
    StillDecodeResult result = StillDecodeResult::undecodable;
    QImage image;         // in stored orientation; RGB32 or Grayscale8
    int scaleEighths = 0; // the DCT scale used, in eighths
};

// The smallest DCT scale, in eighths (1..8), at which a stored width x height
// still, turned by its EXIF orientation, covers its fit into `box`.
int stillScaleEighths(int width, int height, int orientation, QSize box);

// Reads `source` from its start; the whole file is read when it decodes. A
// read cut short (a cancelled source) makes the still undecodable.
DecodedStill decodeStill(ByteSource &source, int orientation, QSize box = stillFitBox);

} // namespace jiyu::media
