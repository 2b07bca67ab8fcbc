/*
 * Picks a response encoding from a comma-separated header value and gives an encoding its text
 * name. selectEncoding walks the items once from left to right; meaningOf maps an item's token to
 * an Encoding and weightOf reads its weight. The best weight so far stays in local variables, and
 * Encoding::none is the result when no item qualifies.
 */
#include "http/accept_encoding.hpp"

#include "base/ascii.hpp"

#include <charconv>
#include <string>

namespace http {

namespace {

bool meaningOf(std::string_view token, Encoding& out) {
    if (token == "gzip" || token == "*") {
        out = Encoding::gzip;
    } else if (token == "deflate") {
        out = Encoding::deflate;
    } else if (token == "identity") {
        out = Encoding::none;
    } else {
        return false;
    }
    return true;
}

// The weight text with every "q=" removed, read as a number; not a number counts as 0. The
// whole rest must be the number: no white space around it, and no locale.
double weightOf(std::string_view text) {
    std::string rest;
    rest.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "q=") == 0) {
            ++i;
            continue;
        }
        rest.push_back(text[i]);
    }
    const char* first = rest.data();
    const char* last = first + rest.size();
    // from_chars does not accept a leading plus sign, so "+0.5" is read from the 0 on.
    if (first != last && *first == '+') ++first;
    double w = 0;
    auto [end, ec] = std::from_chars(first, last, w);
    if (ec != std::errc() || end != last) return 0;
    return w;
}

}  // namespace

std::string_view encodingName(Encoding e) {
    switch (e) {
        case Encoding::gzip:
            return "gzip";
        case Encoding::deflate:
            return "deflate";
        case Encoding::none:
            break;
    }
    return {};
}

Encoding selectEncoding(std::string_view header) {
    Encoding best = Encoding::none;
    double bestWeight = 0;
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view item = base::trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (item.empty()) continue;

        size_t semi = item.find(';');
        Encoding meaning;
        if (!meaningOf(item.substr(0, semi), meaning)) continue;
        // An item without a weight ends the scan at once, even after weighted ones:
        // "deflate;q=0.9,gzip" gives gzip.
        if (semi == std::string_view::npos) return meaning;
        std::string_view weight = item.substr(semi + 1);
        if (weight.find(';') != std::string_view::npos) continue;
        double w = weightOf(weight);
        // Strictly greater, so the earlier item wins a tie and a weight of 0 is never chosen.
        if (w > bestWeight) {
            bestWeight = w;
            best = meaning;
        }
    }
    return best;
}

}  // namespace http
