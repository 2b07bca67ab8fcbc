#pragma once

#include <string>
#include <string_view>

namespace logging {

// Text that came with a request, on its way into a console or log file line: every byte below
// 0x20 but the tab, and 0x7f, is written "\xHH" (the form nginx uses), and with `quote` the
// quotation mark too, for text inside a quoted field. So one request writes only its own
// lines and no control sequence reaches a terminal; backslashes and UTF-8 stay as they are,
// and ordinary text reads as it was.
void appendLogSafe(std::string& out, std::string_view text, bool quote = false);

// True when appendLogSafe would write something other than the text itself.
bool needsLogEscape(std::string_view text, bool quote = false);

}  // namespace logging
