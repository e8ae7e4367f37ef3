#include "videosamples.h"

#include <algorithm>
#include <optional>

namespace jiyu::media {

namespace {

codec::Bytes bytesOf(const std::uint8_t *data, std::size_t size)
{
    return {data, size};
}

} // namespace

VideoSampleChecker::VideoSampleChecker(const MovieVideoTrack &track)
{
    switch (track.codec) {
    case fourcc("avc1"):
    case fourcc("avc3"):
        family_ = Family::h264;
        if (track.codecConfigType == fourcc("avcC"))
            readConfig(codec::readAvcConfig(track.codecConfig));
        break;
    case fourcc("hvc1"):
    case fourcc("hev1"):
    case fourcc("dvh1"):
    case fourcc("dvhe"):
        family_ = Family::hevc;
        if (track.codecConfigType == fourcc("hvcC"))
            readConfig(codec::readHevcConfig(track.codecConfig));
        break;
    case fourcc("apch"):
    case fourcc("apcn"):
    case fourcc("apcs"):
    case fourcc("apco"):
    case fourcc("ap4h"):
    case fourcc("ap4x"): family_ = Family::prores; break;
    case fourcc("jpeg"):
    case fourcc("mjpa"): family_ = Family::jpeg; break;
    case fourcc("mp4v"): family_ = Family::mpeg4; break;
    default: configVerdict_ = SampleVerdict::malformed; break;
    }
    // Length-prefixed NAL units are unreadable without the configuration
    // that gives the length size.
    if ((family_ == Family::h264 || family_ == Family::hevc) && lengthSize_ == 0 && configVerdict_ == SampleVerdict::ok)
        configVerdict_ = SampleVerdict::malformed;
}

// The decoder configuration (avcC, hvcC): its NAL length size, and the
// picture size of every parameter set in it, the largest of which the
// stream starts with.
void VideoSampleChecker::readConfig(const std::optional<codec::NalConfig> &config)
{
    if (!config) {
        configVerdict_ = SampleVerdict::malformed;
        return;
    }
    lengthSize_ = config->lengthSize;
    for (const codec::Bytes unit : config->units) {
        const SampleVerdict v = checkParameterSet(unit.data(), unit.size(), true);
        if (v != SampleVerdict::ok) {
            configVerdict_ = v;
            return;
        }
    }
}

SampleVerdict VideoSampleChecker::judge(const PictureSize &picture, bool widen)
{
    if (!codec::withinFramePixels(picture))
        return SampleVerdict::tooLarge;
    if (!streamSize_) {
        streamSize_ = picture;
    } else if (widen) {
        streamSize_->width = std::max(streamSize_->width, picture.width);
        streamSize_->height = std::max(streamSize_->height, picture.height);
    } else if (picture.width > streamSize_->width || picture.height > streamSize_->height) {
        return SampleVerdict::tooLarge;
    }
    return SampleVerdict::ok;
}

// One NAL unit: its header, and when it is a sequence parameter set (of the
// base layer, which is all the decoder here shows), the picture size it sets.
SampleVerdict VideoSampleChecker::checkParameterSet(const std::uint8_t *nal, std::size_t size, bool widen)
{
    if (size == 0 || (nal[0] & 0x80) != 0)
        return SampleVerdict::malformed;
    std::optional<PictureSize> picture;
    if (family_ == Family::h264) {
        if ((nal[0] & 0x1F) != 7)
            return SampleVerdict::ok;
        picture = codec::parseH264Sps(bytesOf(nal, size));
    } else {
        if (size < 2)
            return SampleVerdict::malformed;
        const int layer = (nal[0] & 0x01) << 5 | nal[1] >> 3;
        const int temporalIdPlus1 = nal[1] & 0x07;
        if (temporalIdPlus1 == 0 || layer == 63)
            return SampleVerdict::malformed;
        if (((nal[0] >> 1) & 0x3F) != 33 || layer != 0)
            return SampleVerdict::ok;
        picture = codec::parseHevcSps(bytesOf(nal, size));
    }
    if (!picture)
        return SampleVerdict::malformed;
    return judge(*picture, widen);
}

// Length-prefixed NAL units that tile the sample exactly, none empty.
SampleVerdict VideoSampleChecker::checkNalUnits(const std::uint8_t *data, std::size_t size)
{
    SampleVerdict verdict = SampleVerdict::ok;
    const bool tiled = codec::forEachNalUnit(bytesOf(data, size), lengthSize_, [&](codec::Bytes unit) {
        verdict = checkParameterSet(unit.data(), unit.size(), false);
        return verdict == SampleVerdict::ok;
    });
    if (verdict != SampleVerdict::ok)
        return verdict;
    return tiled ? SampleVerdict::ok : SampleVerdict::malformed;
}

SampleVerdict VideoSampleChecker::check(const std::uint8_t *data, std::size_t size)
{
    if (configVerdict_ != SampleVerdict::ok)
        return configVerdict_;
    if (size == 0 || size > maxVideoSampleSize)
        return SampleVerdict::malformed;
    switch (family_) {
    case Family::h264:
    case Family::hevc: return checkNalUnits(data, size);
    case Family::prores: {
        const auto header = codec::readProResFrameHeader(bytesOf(data, size));
        if (!header || !codec::proResFrameSound(*header, size))
            return SampleVerdict::malformed;
        return codec::withinFramePixels(header->size) ? SampleVerdict::ok : SampleVerdict::tooLarge;
    }
    case Family::jpeg: {
        // SOI, then marker segments up to the scan, one of them a frame
        // header with the picture's size.
        bool tooLarge = false;
        const codec::JpegWalk walk =
            codec::walkJpegHeaders(bytesOf(data, size), [&](const codec::JpegFrameHeader &header) {
                tooLarge = !codec::withinFramePixels(header.size);
                return !tooLarge;
            });
        if (tooLarge)
            return SampleVerdict::tooLarge;
        return walk == codec::JpegWalk::complete ? SampleVerdict::ok : SampleVerdict::malformed;
    }
    case Family::mpeg4:
        // Kept minimal: a start code opens every sample (a visual object
        // sequence, an object layer or a picture).
        return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 ? SampleVerdict::ok : SampleVerdict::malformed;
    case Family::unknown: break;
    }
    return SampleVerdict::malformed;
}

namespace {

// A video sample where the file holds it; index is its place in decode order.
struct Placed {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t index;
};

// The track's samples in file order, each inside the source and ending before
// the next one starts; nothing when one is not, whose index goes to
// failedSample.
std::optional<std::vector<Placed>> samplesInFileOrder(const ByteSource &source, const MovieVideoTrack &track,
                                                      std::uint32_t &failedSample)
{
    std::vector<Placed> order;
    order.reserve(track.samples.size());
    for (std::size_t i = 0; i < track.samples.size(); ++i)
        order.push_back({track.samples[i].offset, track.samples[i].size, static_cast<std::uint32_t>(i)});
    std::stable_sort(order.begin(), order.end(), [](const Placed &a, const Placed &b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].size > maxVideoSampleSize || !source.contains(order[i].offset, order[i].size)
            || (i > 0 && order[i].offset < order[i - 1].offset + order[i - 1].size)) {
            failedSample = order[i].index;
            return std::nullopt;
        }
    }
    return order;
}

// Judges one sample, whole in memory, and hands the first sync sample on as
// soon as it has passed. False, with the verdict and the sample in `out`,
// when it is refused.
bool judgeSample(VideoSampleChecker &checker, const MovieVideoTrack &track, const Placed &sample,
                 const std::uint8_t *bytes, const FirstSyncReady &firstSyncReady, VideoSweep &out)
{
    const SampleVerdict verdict = checker.check(bytes, sample.size);
    if (verdict != SampleVerdict::ok) {
        out.verdict = verdict;
        out.failedSample = sample.index;
        return false;
    }
    if (sample.index == track.firstSyncSample) {
        out.firstSync = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + sample.size);
        if (firstSyncReady)
            firstSyncReady(out.firstSync);
    }
    return true;
}

} // namespace

VideoSweep sweepVideoSamples(ByteSource &source, const MovieVideoTrack &track, const FirstSyncReady &firstSyncReady,
                             std::size_t blockSize)
{
    VideoSweep out;
    VideoSampleChecker checker(track);
    if (track.sampleTable != SampleTableState::ok || track.samples.empty()) {
        out.verdict = SampleVerdict::malformed;
        return out;
    }
    if (checker.configVerdict() != SampleVerdict::ok) {
        out.verdict = checker.configVerdict();
        return out;
    }
    const std::optional<std::vector<Placed>> placed = samplesInFileOrder(source, track, out.failedSample);
    if (!placed)
        return out;
    const std::vector<Placed> &order = *placed;

    const std::uint64_t total = source.size();
    // Not zeroed: every byte used is read first.
    blockSize = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(blockSize, 1), total));
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[std::max<std::size_t>(blockSize, 1)]);
    std::vector<std::uint8_t> gathered; // a sample that spans blocks
    std::size_t next = 0;
    for (std::uint64_t pos = 0; pos < total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, total - pos));
        if (source.readAt(pos, block.get(), n) != n) {
            out.verdict = SampleVerdict::ok; // nothing judged wrong; the read is what failed
            return out;
        }
        const std::uint64_t end = pos + n;
        while (next < order.size() && order[next].offset < end) {
            const Placed &s = order[next];
            const std::uint64_t sampleEnd = s.offset + s.size;
            const std::uint8_t *bytes = nullptr;
            if (s.offset >= pos && sampleEnd <= end) {
                bytes = block.get() + (s.offset - pos);
            } else {
                const std::uint64_t from = std::max(s.offset, pos), to = std::min(sampleEnd, end);
                gathered.insert(gathered.end(), block.get() + (from - pos), block.get() + (to - pos));
                if (sampleEnd > end)
                    break;
                bytes = gathered.data();
            }
            if (!judgeSample(checker, track, s, bytes, firstSyncReady, out))
                return out;
            gathered.clear();
            ++next;
        }
        pos = end;
    }
    out.readWhole = true;
    out.verdict = next == order.size() ? SampleVerdict::ok : SampleVerdict::malformed;
    return out;
}

} // namespace jiyu::media
