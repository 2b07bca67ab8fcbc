#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `text` as HTML text: & < > " and ' become character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace base
