#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace base {

// What a value of more than the limit comes to.
enum class PastLimit : uint8_t {
    refused,    // none
    saturates,  // the limit itself
};

// The value of unsigned decimal digits: none when `text` is empty or holds anything but the
// digits 0-9 (a sign, a blank, a point). Leading zeros count for nothing.
std::optional<uint64_t> parseDecimal(std::string_view text,
                                     uint64_t limit = std::numeric_limits<uint64_t>::max(),
                                     PastLimit past = PastLimit::refused);

}  // namespace base
