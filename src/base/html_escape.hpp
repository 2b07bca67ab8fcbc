#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends `text` as HTML text: & < > " and ' become character references.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace web
