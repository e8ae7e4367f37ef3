#include "assetkey.h"

namespace jiyu::library {

namespace {

// Each byte's value as a hex digit (lower case only), 0xff for any other.
constexpr std::array<std::uint8_t, 256> hexDigits = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xff);
    for (int c = '0'; c <= '9'; ++c)
        table[std::size_t(c)] = std::uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[std::size_t(c)] = std::uint8_t(c - 'a' + 10);
    return table;
}();

// Where each byte's two digits start in the text: 8-4-4-4-12.
constexpr std::array<std::uint8_t, 16> digitsAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

} // namespace

// Called for every name in assets/ and every catalogue row at each change:
// a table and no branch per digit.
std::optional<AssetKey> AssetKey::parse(std::string_view name)
{
    if (name.size() != 36 || name[8] != '-' || name[13] != '-' || name[18] != '-' || name[23] != '-')
        return std::nullopt;
    AssetKey key;
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < key.bytes.size(); ++i) {
        const std::uint8_t high = hexDigits[std::uint8_t(name[digitsAt[i]])];
        const std::uint8_t low = hexDigits[std::uint8_t(name[digitsAt[i] + 1])];
        bad |= (high | low) & 0xf0;
        key.bytes[i] = std::uint8_t(high << 4 | (low & 0x0f));
    }
    if (bad)
        return std::nullopt;
    return key;
}

std::string AssetKey::text() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

} // namespace jiyu::library
