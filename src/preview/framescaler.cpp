#include "framescaler.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace jiyu::preview {

namespace {

struct Planes {
    const uchar *y = nullptr;
    const uchar *u = nullptr;
    const uchar *v = nullptr;
    int yStride = 0;
    int uvStride = 0;
    int uvStep = 1;  // 2 where U and V interleave
};

// YUV to RGB in 16.16 fixed point, range expansion folded in.
struct Matrix {
    int yScale, yOffset, rv, gu, gv, bu;
};

Matrix matrixFor(const QVideoFrameFormat &format, int height)
{
    bool bt709 = height >= 720;
    if (format.colorSpace() == QVideoFrameFormat::ColorSpace_BT601)
        bt709 = false;
    else if (format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709)
        bt709 = true;
    const bool full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;

    const double ys = full ? 1.0 : 255.0 / 219.0;
    const double cs = full ? 1.0 : 255.0 / 224.0;
    const double rv = bt709 ? 1.5748 : 1.402;
    const double gu = bt709 ? 0.187324 : 0.344136;
    const double gv = bt709 ? 0.468124 : 0.714136;
    const double bu = bt709 ? 1.8556 : 1.772;
    auto fixed = [](double value) { return static_cast<int>(value * 65536.0 + 0.5); };
    return {fixed(ys), full ? 0 : 16, fixed(rv * cs), fixed(gu * cs), fixed(gv * cs), fixed(bu * cs)};
}

inline int clampByte(int value)
{
    return std::clamp(value >> 16, 0, 255);
}

bool enough(const QVideoFrame &frame, int plane, int rows, int rowBytes)
{
    const int stride = frame.bytesPerLine(plane);
    return frame.bits(plane) && stride >= rowBytes
        && qint64(frame.mappedBytes(plane)) >= qint64(stride) * (rows - 1) + rowBytes;
}

} // namespace

QImage scaledFrameImage(const QVideoFrame &source, QSize size)
{
    const QVideoFrameFormat::PixelFormat format = source.pixelFormat();
    const bool planar = format == QVideoFrameFormat::Format_YUV420P || format == QVideoFrameFormat::Format_YV12;
    const bool semiPlanar = format == QVideoFrameFormat::Format_NV12 || format == QVideoFrameFormat::Format_NV21;
    const int width = source.width();
    const int height = source.height();
    if ((!planar && !semiPlanar) || size.isEmpty() || width < 2 || height < 2)
        return {};

    // Growing a small frame is left to QImage's smooth scaling; the loop below
    // only ever shrinks.
    const QSize convertSize = size.boundedTo(QSize(width, height));

    QVideoFrame frame = source;  // shares the buffer; map() needs a non-const frame
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};

    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    Planes p;
    bool valid = false;
    if (planar && frame.planeCount() >= 3) {
        valid = enough(frame, 0, height, width) && enough(frame, 1, chromaHeight, chromaWidth)
            && enough(frame, 2, chromaHeight, chromaWidth) && frame.bytesPerLine(1) == frame.bytesPerLine(2);
        const bool swapped = format == QVideoFrameFormat::Format_YV12;
        p = {frame.bits(0), frame.bits(swapped ? 2 : 1), frame.bits(swapped ? 1 : 2), frame.bytesPerLine(0),
             frame.bytesPerLine(1), 1};
    } else if (semiPlanar && frame.planeCount() >= 2) {
        valid = enough(frame, 0, height, width) && enough(frame, 1, chromaHeight, chromaWidth * 2);
        const bool swapped = format == QVideoFrameFormat::Format_NV21;
        p = {frame.bits(0), frame.bits(1) + (swapped ? 1 : 0), frame.bits(1) + (swapped ? 0 : 1), frame.bytesPerLine(0),
             frame.bytesPerLine(1), 2};
    }
    if (!valid) {
        frame.unmap();
        return {};
    }

    const Matrix m = matrixFor(frame.surfaceFormat(), height);
    QImage image(convertSize, QImage::Format_RGB32);
    if (image.isNull()) {
        frame.unmap();
        return {};
    }

    const int outWidth = convertSize.width();
    const int outHeight = convertSize.height();
    // Source columns under each output column, and the chroma column at its centre.
    std::vector<int> columnStart(outWidth + 1);
    for (int ox = 0; ox <= outWidth; ++ox)
        columnStart[ox] = int(qint64(ox) * width / outWidth);
    std::vector<qint64> chromaOffset(outWidth);
    for (int ox = 0; ox < outWidth; ++ox)
        chromaOffset[ox] = qint64(std::min((columnStart[ox] + columnStart[ox + 1]) / 4, chromaWidth - 1)) * p.uvStep;

    std::vector<int> columnSums(outWidth);
    for (int oy = 0; oy < outHeight; ++oy) {
        const int y0 = int(qint64(oy) * height / outHeight);
        const int y1 = int(qint64(oy + 1) * height / outHeight);
        std::fill(columnSums.begin(), columnSums.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const uchar *row = p.y + qint64(y) * p.yStride;
            for (int ox = 0; ox < outWidth; ++ox) {
                int sum = 0;
                for (int x = columnStart[ox]; x < columnStart[ox + 1]; ++x)
                    sum += row[x];
                columnSums[ox] += sum;
            }
        }
        const qint64 chromaRow = qint64(std::min((y0 + y1) / 4, chromaHeight - 1)) * p.uvStride;
        const uchar *uRow = p.u + chromaRow;
        const uchar *vRow = p.v + chromaRow;
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(oy));
        for (int ox = 0; ox < outWidth; ++ox) {
            const int area = (y1 - y0) * (columnStart[ox + 1] - columnStart[ox]);
            const int luma = columnSums[ox] / area;
            const int u = uRow[chromaOffset[ox]] - 128;
            const int v = vRow[chromaOffset[ox]] - 128;
            const int yy = (luma - m.yOffset) * m.yScale;
            line[ox] = qRgb(clampByte(yy + m.rv * v), clampByte(yy - m.gu * u - m.gv * v), clampByte(yy + m.bu * u));
        }
    }
    frame.unmap();
    return convertSize == size ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace jiyu::preview
