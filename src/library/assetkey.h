#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace jiyu::library {

// An asset's UUID as its 16 bytes: what the comparison of the asset folders
// with the catalogue sorts and matches, without a string per asset. Sorted
// as the bytes are, which is the order of the lower-case text.
struct AssetKey final {
    std::array<std::uint8_t, 16> bytes{};

    // The key of a name the library gives its folders (a lower-case UUID,
    // 36 characters); nothing for any other name.
    static std::optional<AssetKey> parse(std::string_view name);
    // The lower-case UUID text.
    std::string text() const;

    friend bool operator<(const AssetKey &a, const AssetKey &b)
    {
        return std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) < 0;
    }
    friend bool operator==(const AssetKey &a, const AssetKey &b) { return a.bytes == b.bytes; }
};

} // namespace jiyu::library
