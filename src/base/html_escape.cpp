/*
 * Escapes text byte by byte for use in HTML. The five characters are ASCII, so multi-byte UTF-8
 * passes through unchanged; text that is already escaped gets its ampersands escaped again.
 */
#include "base/html_escape.hpp"

namespace base {

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace base
