/*
 * Decodes percent escapes in URL paths and, separately, resolves "." and ".." segments by text
 * alone, without consulting a file system. The forms that write into a caller's string do the
 * work, and those returning a string wrap them.
 */
#include "http/path.hpp"

#include "base/ascii.hpp"

namespace http {

// On failure `out` is left with the text decoded up to the bad escape.
bool percentDecodePath(std::string_view text, std::string& out) {
    out.clear();
    for (;;) {
        const size_t escape = text.find('%');
        out.append(text.substr(0, escape));
        if (escape == std::string_view::npos) return true;
        // Both digits must be present: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 =
        // 65, "A".
        if (escape + 2 >= text.size()) return false;
        const int hi = base::hexValue(text[escape + 1]);
        const int lo = base::hexValue(text[escape + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
        // Decoded bytes are not scanned again, so "%2541" becomes "%41" and not "A".
        text.remove_prefix(escape + 3);
    }
}

std::optional<std::string> percentDecodePath(std::string_view text) {
    std::string out;
    if (!percentDecodePath(text, out)) return std::nullopt;
    return out;
}

void cleanPath(std::string_view path, std::string& out) {
    out.clear();
    if (path.empty()) {
        out.push_back('.');
        return;
    }
    const bool rooted = path.front() == '/';
    // The cleaned path so far; a ".." cuts it back to its last "/".
    out.reserve(path.size());
    size_t kept = 0;       // segments in out
    size_t leadingUp = 0;  // leading ".." segments of a relative path, never removed
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        i = end + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // For "../a/../.." the first ".." is pinned, "a" is removed by the next one, and the
            // last is appended, giving "../..".
            if (kept > leadingUp) {
                size_t cut = out.rfind('/');
                // A lone relative segment has no "/" before it, so the result is cut to nothing.
                out.resize(cut == std::string::npos ? 0 : cut);
                --kept;
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out.append("..");
                ++kept;
                ++leadingUp;
            }
            continue;
        }
        // Separators go before a segment, which is why no trailing "/" can remain.
        if (kept > 0 || rooted) out.push_back('/');
        out.append(seg);
        ++kept;
    }
    if (out.empty()) out.push_back(rooted ? '/' : '.');
}

std::string cleanPath(std::string_view path) {
    std::string out;
    cleanPath(path, out);
    return out;
}

void cleanRootedPath(std::string_view path, std::string& out) {
    if (!path.empty() && path.front() == '/') return cleanPath(path, out);
    // With the "/" in front, "../a" cleans to "/a" and the empty path to "/" instead of ".".
    std::string rooted;
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    cleanPath(rooted, out);
}

std::string cleanRootedPath(std::string_view path) {
    std::string out;
    cleanRootedPath(path, out);
    return out;
}

}  // namespace http
