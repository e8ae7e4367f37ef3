#include "folderscan.h"

#include "posix/files.h"

#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

namespace jiyu::domain {

namespace {

enum class Kind { photo, movie, other };

bool isAscii(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Extensions are lowercased with the default Unicode mapping (not the user's
// locale) and compared under canonical equivalence. Pure ASCII, by far the
// common case, needs neither step beyond ASCII lowercasing.
Kind kindOfExtension(std::string_view extension)
{
    if (extension.empty() || extension.size() > 64)
        return Kind::other;
    std::string folded;
    if (isAscii(extension)) {
        folded.resize(extension.size());
        std::transform(extension.begin(), extension.end(), folded.begin(), asciiLower);
    } else if (isValidUtf8(extension)) {
        const QString text = QString::fromUtf8(extension.data(), static_cast<qsizetype>(extension.size()));
        folded = text.toLower().normalized(QString::NormalizationForm_C).toStdString();
    } else {
        return Kind::other;
    }
    if (folded == "jpg" || folded == "jpeg")
        return Kind::photo;
    if (folded == "mov")
        return Kind::movie;
    return Kind::other;
}

// Stems compare case-sensitively under canonical equivalence. A stem that is
// not UTF-8 has no canonical form: it equals only the same bytes, and the tag
// keeps it apart from every decodable stem.
std::string stemKey(std::string_view stem)
{
    std::string key;
    if (isAscii(stem)) {
        key.reserve(stem.size() + 1);
        key += 'u';
        key += stem;
    } else if (isValidUtf8(stem)) {
        const QString text = QString::fromUtf8(stem.data(), static_cast<qsizetype>(stem.size()));
        key = 'u' + text.normalized(QString::NormalizationForm_C).toStdString();
    } else {
        key.reserve(stem.size() + 1);
        key += 'b';
        key += stem;
    }
    return key;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, cp = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

NameParts splitFileName(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

class FileSystemListing final : public FolderListing {
public:
    bool list(const std::filesystem::path &folder, const Visit &visit) const override
    {
        return posix::walkFolder(posix::openFolder(folder), [&](std::string_view name, const posix::EntryType &type) {
            const IsRegularFile regular = [&type]() -> std::optional<bool> {
                const std::optional<mode_t> mode = type();
                if (!mode)
                    return std::nullopt;
                return S_ISREG(*mode);
            };
            visit(name, regular);
        });
    }
};

} // namespace

const FolderListing &fileSystemListing()
{
    static const FileSystemListing listing;
    return listing;
}

namespace {

// An entry that can be half of a pair: a regular file with a photo or movie
// extension. Only these are kept while a folder is read, so a folder of a
// million other files costs no memory.
struct Candidate {
    std::string name;
    Kind kind;
    std::string key;
};

std::optional<Candidate> candidate(std::string_view name)
{
    const NameParts parts = splitFileName(name);
    const Kind kind = kindOfExtension(parts.extension);
    if (kind == Kind::other)
        return std::nullopt;
    return Candidate{std::string(name), kind, stemKey(parts.stem)};
}

// Candidates in listing order. One pass indexes the first movie of each stem,
// a second pairs the photos with it: the same outcome as walking the whole
// list for every photo, in linear time. The indices of the one pair, or
// empty when there are none or several.
std::optional<std::pair<std::size_t, std::size_t>> uniquePair(const std::vector<Candidate> &files)
{
    std::unordered_map<std::string_view, std::size_t> firstMovie;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].kind == Kind::movie)
            firstMovie.try_emplace(files[i].key, i);
    }
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].kind != Kind::photo)
            continue;
        const auto movie = firstMovie.find(files[i].key);
        if (movie == firstMovie.end())
            continue;
        if (pair)
            return std::nullopt; // two or more pairs
        pair = std::make_pair(i, movie->second);
    }
    return pair;
}

} // namespace

FolderScanResult findLivePair(const std::filesystem::path &folder, const FolderListing &listing)
{
    // Only the candidates are kept while the folder is read.
    std::vector<Candidate> files;
    const bool read = listing.list(folder, [&](std::string_view name, const FolderListing::IsRegularFile &regular) {
        if (name.empty() || name.front() == '.')
            return; // hidden
        std::optional<Candidate> file = candidate(name);
        if (file && regular() == true)
            files.push_back(std::move(*file));
    });
    if (!read)
        return FolderScanResult::unreadable();

    const auto pair = uniquePair(files);
    if (!pair)
        return FolderScanResult::noUniquePair();
    return FolderScanResult::found(platform::LivePair{folder / std::filesystem::path(files[pair->first].name),
                                                      folder / std::filesystem::path(files[pair->second].name)});
}

} // namespace jiyu::domain
