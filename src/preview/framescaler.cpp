#include "framescaler.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace jiyu::preview {

namespace {

using PixelFormat = QVideoFrameFormat::PixelFormat;

// Where the samples of a YUV layout lie. Offsets and steps are in bytes, so
// that packed layouts (UYVY, AYUV) and planar ones read the same way.
struct Layout {
    int lumaPlane = 0;
    int lumaOffset = 0;
    int lumaStep = 1;      // bytes from one luma sample to the next
    int uPlane = -1;       // -1: no chroma (grey)
    int uOffset = 0;
    int vPlane = -1;
    int vOffset = 0;
    int chromaStep = 1;    // bytes from one chroma sample to the next of the same kind
    int xShift = 0;        // log2 of the horizontal chroma subsampling
    int yShift = 0;        // log2 of the vertical chroma subsampling
    int sampleBytes = 1;   // 1 or 2 (little endian)
    int toEightBits = 0;   // right shift that brings a 16-bit sample to 8 bits
};

std::optional<Layout> layoutFor(PixelFormat format)
{
    Layout l;
    switch (format) {
    case QVideoFrameFormat::Format_YUV420P:
        l.uPlane = 1; l.vPlane = 2; l.xShift = 1; l.yShift = 1;
        return l;
    case QVideoFrameFormat::Format_YV12:
        l.uPlane = 2; l.vPlane = 1; l.xShift = 1; l.yShift = 1;
        return l;
    case QVideoFrameFormat::Format_YUV422P:
        l.uPlane = 1; l.vPlane = 2; l.xShift = 1;
        return l;
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21: {
        const bool vFirst = format == QVideoFrameFormat::Format_NV21;
        l.uPlane = l.vPlane = 1; l.uOffset = vFirst ? 1 : 0; l.vOffset = vFirst ? 0 : 1;
        l.chromaStep = 2; l.xShift = 1; l.yShift = 1;
        return l;
    }
    case QVideoFrameFormat::Format_UYVY:  // U0 Y0 V0 Y1
        l.lumaOffset = 1; l.lumaStep = 2; l.uPlane = l.vPlane = 0; l.uOffset = 0; l.vOffset = 2;
        l.chromaStep = 4; l.xShift = 1;
        return l;
    case QVideoFrameFormat::Format_YUYV:  // Y0 U0 Y1 V0
        l.lumaStep = 2; l.uPlane = l.vPlane = 0; l.uOffset = 1; l.vOffset = 3; l.chromaStep = 4; l.xShift = 1;
        return l;
    case QVideoFrameFormat::Format_AYUV:  // A Y U V, as GStreamer lays it out
    case QVideoFrameFormat::Format_AYUV_Premultiplied:
        l.lumaOffset = 1; l.lumaStep = 4; l.uPlane = l.vPlane = 0; l.uOffset = 2; l.vOffset = 3; l.chromaStep = 4;
        return l;
    case QVideoFrameFormat::Format_Y8:
        return l;
    case QVideoFrameFormat::Format_Y16:
        l.lumaStep = 2; l.sampleBytes = 2; l.toEightBits = 8;
        return l;
    case QVideoFrameFormat::Format_P010:  // 16-bit samples, significant bits at the top
    case QVideoFrameFormat::Format_P016:
        l.lumaStep = 2; l.uPlane = l.vPlane = 1; l.uOffset = 0; l.vOffset = 2; l.chromaStep = 4;
        l.xShift = 1; l.yShift = 1; l.sampleBytes = 2; l.toEightBits = 8;
        return l;
    case QVideoFrameFormat::Format_YUV420P10:  // 16-bit samples, 10 significant bits at the bottom
        l.lumaStep = 2; l.uPlane = 1; l.vPlane = 2; l.chromaStep = 2; l.xShift = 1; l.yShift = 1;
        l.sampleBytes = 2; l.toEightBits = 2;
        return l;
    default:
        return std::nullopt;
    }
}

// YUV to RGB in 16.16 fixed point, range expansion folded in.
struct Matrix {
    int yScale, yOffset, rv, gu, gv, bu;
};

Matrix matrixFor(const QVideoFrameFormat &format, int height)
{
    // Kr and Kb of the colour space; frames that name none follow the usual
    // rule: standard definition is BT.601, anything larger BT.709.
    double kr = height >= 720 ? 0.2126 : 0.299;
    double kb = height >= 720 ? 0.0722 : 0.114;
    switch (format.colorSpace()) {
    case QVideoFrameFormat::ColorSpace_BT601: kr = 0.299; kb = 0.114; break;
    case QVideoFrameFormat::ColorSpace_BT709: kr = 0.2126; kb = 0.0722; break;
    case QVideoFrameFormat::ColorSpace_BT2020: kr = 0.2627; kb = 0.0593; break;
    default: break;
    }
    const double kg = 1.0 - kr - kb;
    const bool full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    const double ys = full ? 1.0 : 255.0 / 219.0;
    const double cs = full ? 1.0 : 255.0 / 224.0;
    auto fixed = [](double value) { return static_cast<int>(value * 65536.0 + 0.5); };
    return {fixed(ys), full ? 0 : 16, fixed(2.0 * (1.0 - kr) * cs), fixed(2.0 * kb * (1.0 - kb) / kg * cs),
            fixed(2.0 * kr * (1.0 - kr) / kg * cs), fixed(2.0 * (1.0 - kb) * cs)};
}

inline int clampByte(int value)
{
    return std::clamp(value >> 16, 0, 255);
}

inline int sampleAt(const uchar *p, int sampleBytes)
{
    if (sampleBytes == 1)
        return *p;
    std::uint16_t value;
    std::memcpy(&value, p, sizeof value);  // little endian, as every 16-bit format Qt names
    return value;
}

// True when the plane holds `rows` rows of at least `rowBytes` bytes.
bool enough(const QVideoFrame &frame, int plane, int rows, qint64 rowBytes)
{
    const qint64 stride = frame.bytesPerLine(plane);
    return plane < frame.planeCount() && frame.bits(plane) && stride >= rowBytes && rows > 0
        && qint64(frame.mappedBytes(plane)) >= stride * (rows - 1) + rowBytes;
}

QImage scaledRgbFrame(QVideoFrame &frame, QImage::Format imageFormat, QSize size)
{
    const int width = frame.width();
    const int height = frame.height();
    const qint64 rowBytes = qint64(width) * 4;
    if (!enough(frame, 0, height, rowBytes))
        return {};
    // Wraps the mapped bytes without a copy; the scaled result owns its own.
    const QImage wrapped(frame.bits(0), width, height, frame.bytesPerLine(0), imageFormat);
    return wrapped.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
}

QImage scaledYuvFrame(QVideoFrame &frame, const Layout &l, QSize size)
{
    const int width = frame.width();
    const int height = frame.height();
    const int chromaWidth = (width + (1 << l.xShift) - 1) >> l.xShift;
    const int chromaHeight = (height + (1 << l.yShift) - 1) >> l.yShift;
    const bool grey = l.uPlane < 0;

    if (!enough(frame, l.lumaPlane, height, l.lumaOffset + qint64(width - 1) * l.lumaStep + l.sampleBytes))
        return {};
    if (!grey) {
        for (const auto &[plane, offset] : {std::pair{l.uPlane, l.uOffset}, std::pair{l.vPlane, l.vOffset}}) {
            if (!enough(frame, plane, chromaHeight, offset + qint64(chromaWidth - 1) * l.chromaStep + l.sampleBytes))
                return {};
        }
    }

    // Growing a small frame is left to QImage's smooth scaling; the loop below
    // only ever shrinks.
    const QSize convertSize = size.boundedTo(QSize(width, height));
    QImage image(convertSize, QImage::Format_RGB32);
    if (image.isNull())
        return {};

    const Matrix m = matrixFor(frame.surfaceFormat(), height);
    const uchar *lumaBase = frame.bits(l.lumaPlane) + l.lumaOffset;
    const qint64 lumaStride = frame.bytesPerLine(l.lumaPlane);
    const uchar *uBase = grey ? nullptr : frame.bits(l.uPlane) + l.uOffset;
    const uchar *vBase = grey ? nullptr : frame.bits(l.vPlane) + l.vOffset;
    const qint64 uStride = grey ? 0 : frame.bytesPerLine(l.uPlane);
    const qint64 vStride = grey ? 0 : frame.bytesPerLine(l.vPlane);

    const int outWidth = convertSize.width();
    const int outHeight = convertSize.height();
    // Source columns under each output column, and the chroma sample at its centre.
    std::vector<int> columnStart(outWidth + 1);
    for (int ox = 0; ox <= outWidth; ++ox)
        columnStart[ox] = int(qint64(ox) * width / outWidth);
    std::vector<qint64> chromaOffset(outWidth);
    for (int ox = 0; ox < outWidth; ++ox) {
        const int centre = (columnStart[ox] + columnStart[ox + 1]) / 2;
        chromaOffset[ox] = qint64(std::min(centre >> l.xShift, chromaWidth - 1)) * l.chromaStep;
    }

    std::vector<qint64> columnSums(outWidth);
    for (int oy = 0; oy < outHeight; ++oy) {
        const int y0 = int(qint64(oy) * height / outHeight);
        const int y1 = int(qint64(oy + 1) * height / outHeight);
        std::fill(columnSums.begin(), columnSums.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const uchar *row = lumaBase + qint64(y) * lumaStride;
            for (int ox = 0; ox < outWidth; ++ox) {
                qint64 sum = 0;
                for (int x = columnStart[ox]; x < columnStart[ox + 1]; ++x)
                    sum += sampleAt(row + qint64(x) * l.lumaStep, l.sampleBytes);
                columnSums[ox] += sum;
            }
        }
        const int chromaRow = std::min(((y0 + y1) / 2) >> l.yShift, chromaHeight - 1);
        const uchar *uRow = grey ? nullptr : uBase + chromaRow * uStride;
        const uchar *vRow = grey ? nullptr : vBase + chromaRow * vStride;
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(oy));
        for (int ox = 0; ox < outWidth; ++ox) {
            const qint64 area = qint64(y1 - y0) * (columnStart[ox + 1] - columnStart[ox]);
            const int luma = int(columnSums[ox] / area) >> l.toEightBits;
            int u = 0;
            int v = 0;
            if (!grey) {
                u = (sampleAt(uRow + chromaOffset[ox], l.sampleBytes) >> l.toEightBits) - 128;
                v = (sampleAt(vRow + chromaOffset[ox], l.sampleBytes) >> l.toEightBits) - 128;
            }
            const int yy = (luma - m.yOffset) * m.yScale;
            line[ox] = qRgb(clampByte(yy + m.rv * v), clampByte(yy - m.gu * u - m.gv * v), clampByte(yy + m.bu * u));
        }
    }
    return convertSize == size ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

QImage scaledFrameImage(const QVideoFrame &source, QSize size)
{
    const PixelFormat format = source.pixelFormat();
    const std::optional<Layout> layout = layoutFor(format);
    const QImage::Format rgbFormat = QVideoFrameFormat::imageFormatFromPixelFormat(format);
    if ((!layout && rgbFormat == QImage::Format_Invalid) || size.isEmpty() || source.width() < 2
        || source.height() < 2)
        return {};

    QVideoFrame frame = source;  // shares the buffer; map() needs a non-const frame
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    QImage image = layout ? scaledYuvFrame(frame, *layout, size) : scaledRgbFrame(frame, rgbFormat, size);
    frame.unmap();
    return image;
}

} // namespace jiyu::preview
