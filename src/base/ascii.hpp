#pragma once

#include <string>
#include <string_view>
#include <vector>

// Byte-wise ASCII text helpers: protocol and file syntax is ASCII whatever the locale says.
namespace base {

inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The optional white space around an HTTP field value or list item.
inline constexpr std::string_view kBlanks = " \t";

constexpr char toLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

constexpr char toUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

inline std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLower(c);
    return out;
}

inline std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toUpper(c);
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Names are mostly spelled alike: equal bytes are the quick case.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && toLower(a[i]) != toLower(b[i])) return false;
    }
    return true;
}

inline bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           iequals(text.substr(text.size() - suffix.size()), suffix);
}

inline std::string_view trim(std::string_view text, std::string_view strip = kWhiteSpace) {
    const size_t first = text.find_first_not_of(strip);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A character of an HTTP token (RFC 9110 section 5.6.2): method names, field names, codings,
// media types.
constexpr bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Every item between separators, empty ones included.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> items;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        items.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return items;
        start = end + 1;
    }
}

// The words between runs of white space; none for a blank text.
inline std::vector<std::string_view> splitOnWhiteSpace(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while ((i = text.find_first_not_of(kWhiteSpace, i)) != std::string_view::npos) {
        size_t end = text.find_first_of(kWhiteSpace, i);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

}  // namespace base
