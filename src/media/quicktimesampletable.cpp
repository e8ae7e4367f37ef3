#include "quicktimesampletable.h"

#include <algorithm>

namespace jiyu::media::quicktime {

namespace {

// Places the samples of a track (offset and size, in decode order) from its
// stsz, stco/co64 and stsc, chunk by chunk as stsc says; every sample must lie
// inside the file. Opening reads and checks the tables; placing walks them.
class SampleTableWalk final {
public:
    SampleTableState open(Walker &w, const TableRef &t, const SampleTableBounds &bounds)
    {
        if (!t.stsz || !t.stsc || !t.stco)
            return SampleTableState::missing;

        // stsz: version/flags, a common size (0: one size per sample), count, sizes.
        if (!w.prefix(*t.stsz, 12, stsz_))
            return SampleTableState::malformed;
        commonSize_ = u32(stsz_.data() + 4);
        const std::uint32_t declaredSamples = u32(stsz_.data() + 8);
        if (declaredSamples == 0)
            return SampleTableState::missing;
        if (declaredSamples > bounds.samples && !bounds.firstOnly)
            return SampleTableState::malformed;
        sampleCount_ = std::min(declaredSamples, bounds.samples);
        if (commonSize_ == 0 && !w.prefix(*t.stsz, 12 + std::uint64_t{sampleCount_} * 4, stsz_))
            return SampleTableState::malformed;

        // stco/co64: version/flags, count, offsets.
        co64_ = t.co64;
        const std::uint64_t offsetSize = co64_ ? 8 : 4;
        if (!w.prefix(*t.stco, 8, stco_))
            return SampleTableState::malformed;
        declaredChunks_ = u32(stco_.data() + 4);
        if (declaredChunks_ == 0)
            return SampleTableState::missing;
        if (declaredChunks_ > bounds.chunks && !bounds.firstOnly)
            return SampleTableState::malformed;
        chunkCount_ = std::min(declaredChunks_, bounds.chunks);
        if (!w.prefix(*t.stco, 8 + chunkCount_ * offsetSize, stco_))
            return SampleTableState::malformed;

        // stsc: version/flags, count, entries of (first chunk, samples per
        // chunk, description index). First chunks start at 1 and rise
        // strictly, so no more runs than chunks; when the chunks are cut
        // short, one run past them still tells where the last one ends.
        if (!w.prefix(*t.stsc, 8, stsc_))
            return SampleTableState::malformed;
        runCount_ = u32(stsc_.data() + 4);
        if (runCount_ == 0 || runCount_ > declaredChunks_)
            return SampleTableState::malformed;
        // Run i starts at chunk i + 1 or later, so runs from chunkCount_ on
        // hold no chunk whose offset was read.
        walkedRuns_ = std::min(runCount_, chunkCount_);
        const std::uint32_t readRuns = std::min<std::uint64_t>(runCount_, std::uint64_t{walkedRuns_} + 1);
        if (!w.prefix(*t.stsc, 8 + std::uint64_t{readRuns} * 12, stsc_))
            return SampleTableState::malformed;
        return SampleTableState::ok;
    }

    // Samples the walk will place: the declared count, or within the bounds.
    std::uint32_t sampleCount() const { return sampleCount_; }

    // Places every sample into `out`; on failure `out` keeps the samples
    // placed before the one at fault.
    SampleTableState place(const ByteSource &source, std::vector<VideoSample> &out) const
    {
        out.clear();
        out.reserve(sampleCount_);
        const std::uint64_t offsetSize = co64_ ? 8 : 4;
        for (std::uint32_t run = 0; run < walkedRuns_ && out.size() < sampleCount_; ++run) {
            const std::uint8_t *e = stsc_.data() + 8 + std::size_t{run} * 12;
            const std::uint32_t first = u32(e);
            const std::uint32_t perChunk = u32(e + 4);
            const std::uint64_t next = run + 1 < runCount_ ? u32(e + 12) : std::uint64_t{declaredChunks_} + 1;
            if ((run == 0 && first != 1) || first == 0 || next <= first || next > std::uint64_t{declaredChunks_} + 1
                || perChunk == 0)
                return SampleTableState::malformed;
            for (std::uint64_t chunk = first; chunk < next && chunk <= chunkCount_ && out.size() < sampleCount_;
                 ++chunk) {
                const std::uint8_t *c = stco_.data() + 8 + (chunk - 1) * offsetSize;
                std::uint64_t offset = co64_ ? u64(c) : u32(c);
                for (std::uint32_t k = 0; k < perChunk && out.size() < sampleCount_; ++k) {
                    const std::uint32_t size = commonSize_ != 0 ? commonSize_ : u32(stsz_.data() + 12 + out.size() * 4);
                    if (!source.contains(offset, size))
                        return SampleTableState::outsideFile;
                    out.push_back({offset, size});
                    offset += size; // cannot overflow: offset + size lies inside the file
                }
            }
        }
        if (out.size() < sampleCount_) // samples that no chunk holds
            return SampleTableState::malformed;
        return SampleTableState::ok;
    }

private:
    std::vector<std::uint8_t> stsz_, stco_, stsc_;
    std::uint32_t commonSize_ = 0;
    std::uint32_t sampleCount_ = 0;
    std::uint32_t declaredChunks_ = 0;
    std::uint32_t chunkCount_ = 0; // offsets read: the declared ones, within the bounds
    std::uint32_t runCount_ = 0;
    std::uint32_t walkedRuns_ = 0;
    bool co64_ = false;
};

} // namespace

SampleTableState walkSampleTable(Walker &w, const TableRef &t, const SampleTableBounds &bounds,
                                 std::vector<VideoSample> &out)
{
    SampleTableWalk walk;
    const SampleTableState opened = walk.open(w, t, bounds);
    return opened != SampleTableState::ok ? opened : walk.place(w.source(), out);
}

void checkVideoSamples(Walker &w, const TableRef &tables, MovieVideoTrack &video)
{
    SampleTableWalk walk;
    const SampleTableState opened = walk.open(w, tables, {maxVideoSamples, maxVideoChunks, false});
    if (opened != SampleTableState::ok) {
        video.sampleTable = opened;
        return;
    }
    const std::uint32_t sampleCount = walk.sampleCount();

    // stss: version/flags, count, 1-based sample numbers; only the first counts.
    std::uint32_t firstSync = 1;
    if (tables.stss) {
        std::vector<std::uint8_t> stss;
        if (!w.prefix(*tables.stss, 12, stss) || u32(stss.data() + 4) == 0) {
            video.sampleTable = SampleTableState::malformed;
            return;
        }
        firstSync = u32(stss.data() + 8);
        if (firstSync == 0 || firstSync > sampleCount) {
            video.sampleTable = SampleTableState::malformed;
            return;
        }
    }

    std::vector<VideoSample> placed;
    const SampleTableState state = walk.place(w.source(), placed);
    // An empty sync sample is a fault as soon as it is placed, before any
    // later sample is looked at.
    if (firstSync <= placed.size() && placed[firstSync - 1].size == 0) {
        video.sampleTable = SampleTableState::malformed;
        return;
    }
    if (state != SampleTableState::ok) {
        video.sampleTable = state;
        return;
    }
    video.firstSyncOffset = placed[firstSync - 1].offset;
    video.firstSyncSize = placed[firstSync - 1].size;
    video.firstSyncSample = firstSync - 1;
    video.sampleCount = sampleCount;
    video.samples = std::move(placed);
    video.sampleTable = SampleTableState::ok;
}

} // namespace jiyu::media::quicktime
