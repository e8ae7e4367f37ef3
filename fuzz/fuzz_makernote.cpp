// libFuzzer target: the JPEG segment walk, the EXIF IFDs and the Apple
// MakerNote reader, on one buffer taken as a whole JPEG and, separately, as a
// bare MakerNote.
#include "media/jpegmakernote.h"

#include <cstdlib>

using namespace jiyu::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    BufferSource source(data, size);
    const JpegMetadata meta = readJpegMetadata(source);
    if (meta.orientation < 1 || meta.orientation > 8)
        std::abort();
    if (meta.appleMakerNote.contentIdentifier && meta.appleMakerNote.contentIdentifier->size() > size)
        std::abort();

    const AppleMakerNote note = parseAppleMakerNote(data, size);
    if (note.contentIdentifier && (!note.valid || note.contentIdentifier->size() > size))
        std::abort();
    return 0;
}
