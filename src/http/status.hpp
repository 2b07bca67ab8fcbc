#pragma once

#include <string_view>

namespace http {

// The reason phrase this server writes for a status code, in status lines and as the title of
// error pages; "status code" for a code it has no phrase for.
std::string_view reasonPhrase(int status);

}  // namespace http
