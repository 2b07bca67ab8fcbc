/*
 * Scans at most a fixed prefix for a method token, a space and a visible target character; running
 * out of bytes means undecided below that bound and other at it.
 */
#include "server/first_bytes.hpp"

#include "base/ascii.hpp"

namespace server {

FirstBytes judgeFirstBytes(std::string_view bytes) {
    bytes = bytes.substr(0, kFirstBytesJudged);
    const FirstBytes ranOut =
        bytes.size() < kFirstBytesJudged ? FirstBytes::undecided : FirstBytes::other;
    size_t method = 0;
    while (method < bytes.size() && base::isTokenChar(bytes[method])) ++method;
    // "GET" alone stops here undecided, its three bytes all token characters.
    if (method == bytes.size()) return ranOut;
    if (method == 0 || bytes[method] != ' ') return FirstBytes::other;
    if (method + 1 == bytes.size()) return ranOut;
    const char target = bytes[method + 1];
    return target > ' ' && target < '\x7f' ? FirstBytes::requestLine : FirstBytes::other;
}

}  // namespace server
