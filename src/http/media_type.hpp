#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A parsed Content-Type or Content-Disposition value.
struct MediaType {
    std::string type;  // lower case: "type/subtype", or one token for a disposition
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted

    // The value of a parameter, by its lower-case name; nullptr when absent.
    const std::string* param(std::string_view name) const;
};

// Parses `type/subtype *( ";" name "=" ( token / quoted-string ) )` with optional white space
// around the separators; a trailing ";" is allowed. Parameter names may not repeat. None, with
// the cause in error, when the text does not follow that form.
std::optional<MediaType> parseMediaType(std::string_view text, std::string& error);

}  // namespace http
