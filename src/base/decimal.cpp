/*
 * Parses unsigned decimal text against a caller's limit, checking before each multiplication so
 * that the 64-bit value cannot overflow.
 */
#include "base/decimal.hpp"

namespace base {

std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t limit, PastLimit past) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    bool over = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // With limit 255 and value 25, digit 5 fits ((255 - 5) / 10 is 25).
        const uint64_t digit = uint64_t(c - '0');
        // Once past the limit, only the digits are still checked.
        if (!over && (digit > limit || value > (limit - digit) / 10)) over = true;
        if (!over) value = value * 10 + digit;
    }
    if (!over) return value;
    if (past == PastLimit::saturates) return limit;
    return std::nullopt;
}

}  // namespace base
