// libFuzzer target: the still decoder's own code around libjpeg-turbo
// (media/stilldecoder.h): the source manager that feeds the decoder and
// skips through the file, the declared-size, memory and scan bounds, the
// error and warning handling that jumps out of libjpeg, the output scale and
// the colour conversion. libjpeg-turbo itself is the system's and is not
// instrumented.
//
// Input: orientation (1 byte), fit box (1 byte), read size (1 byte), then
// the JPEG. The same bytes are decoded twice: from a source that hands over
// everything asked for, and from one that hands over at most a few bytes at
// a time, so that the decoder's buffer refills and its skips cross the read
// boundary at every place. Both must give the same answer and the same
// picture.
#include "media/stilldecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace jiyu::media;

namespace {

// Hands over at most `step` bytes per read.
class TrickleSource final : public ByteSource {
public:
    TrickleSource(const std::uint8_t *data, std::size_t size, std::size_t step) : whole_(data, size), step_(step) {}

    std::uint64_t size() const override { return whole_.size(); }
    std::size_t readAt(std::uint64_t offset, std::uint8_t *out, std::size_t n) override
    {
        return whole_.readAt(offset, out, std::min(n, step_));
    }

private:
    BufferSource whole_;
    std::size_t step_;
};

constexpr QSize boxes[] = {stillFitBox, {380, 360}, {1, 1}, {0, 0}, {16, 9}, {65535, 65535}, {4000, 3000}, {100, 2}};
constexpr std::size_t steps[] = {1, 2, 3, 7, 64, 1000, 4095, 65535, 65536, 65537};

bool sameImage(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), std::size_t(a.bytesPerLine())) != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int orientation = 1 + data[0] % 8;
    const QSize box = boxes[data[1] % std::size(boxes)];
    const std::size_t step = steps[data[2] % std::size(steps)];
    data += 3;
    size -= 3;

    BufferSource whole(data, size);
    const DecodedStill still = decodeStill(whole, orientation, box);
    if (still.result == StillDecodeResult::ok) {
        if (still.image.isNull() || still.scaleEighths < 1 || still.scaleEighths > 8
            || (still.image.format() != QImage::Format_RGB32 && still.image.format() != QImage::Format_Grayscale8)
            || still.image.width() > (maxStillSide * still.scaleEighths + 7) / 8
            || still.image.height() > (maxStillSide * still.scaleEighths + 7) / 8)
            std::abort();
    } else if (!still.image.isNull()) {
        std::abort();
    }

    TrickleSource trickle(data, size, step);
    const DecodedStill again = decodeStill(trickle, orientation, box);
    if (again.result != still.result || again.scaleEighths != still.scaleEighths
        || !sameImage(again.image, still.image))
        std::abort();
    return 0;
}
