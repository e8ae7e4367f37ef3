#include "framesizeguard.h"

namespace jiyu::preview {

namespace {

// A declared size the decoder may allocate: at least one pixel, within 8K.
bool fits(std::int64_t width, std::int64_t height)
{
    return width > 0 && height > 0 && codec::withinFramePixels({std::uint64_t(width), std::uint64_t(height)});
}

bool fits(const codec::PictureSize &size)
{
    return size.width > 0 && size.height > 0 && codec::withinFramePixels(size);
}

} // namespace

bool FrameSizeGuard::reject()
{
    refused_ = true;
    return false;
}

bool FrameSizeGuard::acceptFormat(GuardedCodec codec, std::int64_t width, std::int64_t height,
                                  std::span<const std::uint8_t> codecConfig, bool byteStream)
{
    if (refused_ || codec == GuardedCodec::unknown)
        return reject();
    // A size the container leaves out is read from the data instead.
    if ((width != 0 || height != 0) && !fits(width, height))
        return reject();
    codec_ = codec;
    formatKnown_ = true;
    nalLengthSize_ = byteStream ? 0 : 4;
    if (codecConfig.empty() || (codec != GuardedCodec::h264 && codec != GuardedCodec::hevc))
        return true;

    // The configuration record: the NAL length size, then the parameter sets
    // the decoder starts from.
    const auto config =
        codec == GuardedCodec::h264 ? codec::readAvcConfig(codecConfig) : codec::readHevcConfig(codecConfig);
    if (!config)
        return reject();
    nalLengthSize_ = byteStream ? 0 : config->lengthSize;
    for (const codec::Bytes unit : config->units) {
        if (!acceptNal(unit))
            return reject();
    }
    return true;
}

bool FrameSizeGuard::acceptNal(std::span<const std::uint8_t> nal) const
{
    std::optional<codec::PictureSize> size;
    if (codec_ == GuardedCodec::h264 && codec::isH264Sps(nal))
        size = codec::parseH264Sps(nal);
    else if (codec_ == GuardedCodec::hevc && codec::isHevcSps(nal))
        size = codec::parseHevcSps(nal);
    else
        return true; // not a sequence parameter set
    return size && fits(*size);
}

bool FrameSizeGuard::acceptData(std::span<const std::uint8_t> data)
{
    if (refused_ || !formatKnown_)
        return reject();
    bool accepted = true;
    switch (codec_) {
    case GuardedCodec::h264:
    case GuardedCodec::hevc:
        accepted = codec::forEachNalUnit(data, nalLengthSize_, [this](codec::Bytes nal) { return acceptNal(nal); });
        break;
    case GuardedCodec::prores: {
        const auto header = codec::readProResFrameHeader(data);
        accepted = header && fits(header->size);
        break;
    }
    case GuardedCodec::jpeg: {
        // Every frame header in the buffer, which may hold more than one
        // picture (two fields, as Motion-JPEG A stores them): each must fit,
        // and there must be at least one.
        int frameHeaders = 0;
        accepted = codec::scanJpegFrameHeaders(
                       data, [](const codec::JpegFrameHeader &header) { return fits(header.size); }, &frameHeaders)
            && frameHeaders > 0;
        break;
    }
    case GuardedCodec::unknown: accepted = false; break;
    }
    return accepted || reject();
}

} // namespace jiyu::preview
