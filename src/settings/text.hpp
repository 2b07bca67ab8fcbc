/*
 * Trims, splits and changes the case of text. The trimming and splitting functions return views
 * into the caller's text, which must outlive them; the case functions return new strings.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the settings-file units.
namespace web::settings_text {

inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Text made only of stripped characters gives an empty view. For "  a b " first is 2 and the last
// kept index is 4, so 3 characters remain.
inline std::string_view trim(std::string_view text, std::string_view strip = kWhiteSpace) {
    const size_t first = text.find_first_not_of(strip);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// Only ASCII letters change, whatever the locale; bytes of multi-byte characters pass through.
inline std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

inline std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return out;
}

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

// Every item between separators, empty ones included.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    // "a;;b" gives "a", "" and "b", and empty text gives one empty item. For the last item end is
    // npos, and substr cuts the oversized length to what is left.
    std::vector<std::string_view> items;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        items.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return items;
        start = end + 1;
    }
}

}  // namespace web::settings_text
