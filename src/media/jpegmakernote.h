#pragma once

// Reads what a Live Photo check needs from a JPEG: the frame size, the EXIF
// orientation and the content identifier of an Apple MakerNote. Only the
// marker segments before the image data are looked at.

#include "bytesource.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace jiyu::media {

struct AppleMakerNote final {
    bool valid = false;                           // "Apple iOS\0", version, byte order and a readable IFD
    std::optional<std::string> contentIdentifier; // tag 0x0011, up to its first NUL
};

struct JpegMetadata final {
    bool isJpeg = false; // starts with SOI and reaches SOS through well-formed segments
    int width = 0;       // from the first SOF segment; 0 when there is none
    int height = 0;
    int orientation = 1; // EXIF 0x0112 when 1..8, else 1
    bool hasExif = false;
    bool hasMakerNote = false; // the EXIF IFD has a MakerNote (0x927C) inside the segment
    AppleMakerNote appleMakerNote;
};

// The longest content identifier taken from either file; a longer one fails
// the pair (it is no identifier a camera wrote).
inline constexpr std::size_t maxContentIdentifierLength = 255;

// `data` holds a whole MakerNote, as pointed to by EXIF tag 0x927C.
AppleMakerNote parseAppleMakerNote(const std::uint8_t *data, std::size_t size);

// `data` holds a TIFF structure (the APP1 payload after "Exif\0\0").
void parseExif(const std::uint8_t *data, std::size_t size, JpegMetadata &into);

JpegMetadata readJpegMetadata(ByteSource &source);

} // namespace jiyu::media
