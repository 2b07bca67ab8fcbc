/*
 * Turns the date, range and conditional headers of a request into decisions about a file answer,
 * and writes dates back out. The date parsers each run a Cursor over the text and hand the parts
 * to makeTime; the If-Range and precondition checks build on their result and compare in whole
 * seconds, since an HTTP date carries no fraction. Range parsing stands apart and works on byte
 * counts alone. Nothing here keeps state between calls, and malformed input comes back as an empty
 * optional, a false or an invalid kind.
 */
#include "statics/range.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace statics {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Sunday comes first because httpDate indexes this table with weekday::c_encoding(), which counts
// from Sunday as 0.
constexpr std::array<std::string_view, 7> kShortDays{
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed from 0, while chrono months count from 1: makeTime adds the one and httpDate takes it
// off.
constexpr std::array<std::string_view, 12> kMonths{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date text left to right; every step fails without consuming on a mismatch.
class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    bool literal(std::string_view t) {
        // substr cuts at the end of the text, so a remainder shorter than t compares unequal. i_
        // moves on by matched lengths alone and so never passes the end, where substr would throw.
        if (s_.substr(i_, t.size()) != t) return false;
        i_ += t.size();
        return true;
    }

    // Takes the first word that fits. No word in the tables is the beginning of another in the
    // same table, so their order cannot change the match. The index is left unset on failure.
    bool oneOf(const auto& words, int& index) {
        for (size_t w = 0; w < words.size(); ++w) {
            if (literal(words[w])) {
                index = int(w);
                return true;
            }
        }
        return false;
    }

    // Needs exactly count digits and writes out on success alone. Callers ask for at most four, so
    // the int cannot overflow.
    bool digits(size_t count, int& out) {
        if (i_ + count > s_.size()) return false;
        int v = 0;
        for (size_t k = 0; k < count; ++k) {
            char c = s_[i_ + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i_ += count;
        return true;
    }

    // "HH:MM:SS"
    bool clock(int& h, int& m, int& sec) {
        // Second 60 is let through for leap seconds; makeTime adds it as a plain duration, so
        // 23:59:60 becomes 00:00:00 of the next day. A failure midway leaves the earlier parts
        // consumed, so callers give up on the cursor instead of trying another form with it.
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec) &&
               h < 24 && m < 60 && sec <= 60;
    }

    bool atEnd() const { return i_ == s_.size(); }

private:
    std::string_view s_;
    size_t i_ = 0;
};

std::optional<sys_seconds> makeTime(int y, int monthIndex, int d, int h, int m, int s) {
    std::chrono::year_month_day date{std::chrono::year{y},
                                     std::chrono::month{unsigned(monthIndex + 1)},
                                     std::chrono::day{unsigned(d)}};
    // The digits have only been checked for their count so far; this turns down days such as 00 or
    // 31 Feb before sys_days converts them.
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + std::chrono::hours{h} + std::chrono::minutes{m} + seconds{s};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> parseImfFixdate(std::string_view text) {
    Cursor c(text);
    int wd, d, mon, y, h, m, s;
    // The weekday must be a known name but is not compared with the date: wd is read and then
    // ignored, here and in the other two forms.
    if (c.oneOf(kShortDays, wd) && c.literal(", ") && c.digits(2, d) && c.literal(" ") &&
        c.oneOf(kMonths, mon) && c.literal(" ") && c.digits(4, y) && c.literal(" ") &&
        c.clock(h, m, s) && c.literal(" GMT") && c.atEnd()) {
        return makeTime(y, mon, d, h, m, s);
    }
    return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69 to 99 are 19xx, the others 20xx.
std::optional<sys_seconds> parseRfc850(std::string_view text) {
    Cursor c(text);
    int wd, d, mon, y, h, m, s;
    if (c.oneOf(kLongDays, wd) && c.literal(", ") && c.digits(2, d) && c.literal("-") &&
        c.oneOf(kMonths, mon) && c.literal("-") && c.digits(2, y) && c.literal(" ") &&
        c.clock(h, m, s) && c.literal(" GMT") && c.atEnd()) {
        return makeTime(y + (y >= 69 ? 1900 : 2000), mon, d, h, m, s);
    }
    return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> parseAsctime(std::string_view text) {
    Cursor c(text);
    int wd, d, mon, y, h, m, s;
    if (!(c.oneOf(kShortDays, wd) && c.literal(" ") && c.oneOf(kMonths, mon) && c.literal(" "))) {
        return std::nullopt;
    }
    // The space after the month is already consumed, so a second one means a padded one-digit day:
    // "Nov  6" reads one digit, "Nov 16" reads two.
    if (!(c.literal(" ") ? c.digits(1, d) : c.digits(2, d))) return std::nullopt;
    if (c.literal(" ") && c.clock(h, m, s) && c.literal(" ") && c.digits(4, y) && c.atEnd()) {
        return makeTime(y, mon, d, h, m, s);
    }
    return std::nullopt;
}

// Digits only; values beyond 64 bits saturate, which every caller treats as "very large".
bool parseCount(std::string_view text, uint64_t& out) {
    const std::optional<uint64_t> value =
        base::parseDecimal(text, std::numeric_limits<uint64_t>::max(), base::PastLimit::saturates);
    if (!value) return false;
    out = *value;
    return true;
}

// A header that is absent or blank counts as not sent.
const std::string* present(const http::Headers& headers, std::string_view name) {
    const std::string* v = headers.find(name);
    // The value is returned untrimmed, so callers trim it again before comparing or parsing.
    return v && !base::trim(*v, base::kBlanks).empty() ? v : nullptr;
}

}  // namespace

// The forms part right after the weekday ("Sun,", "Sunday," or "Sun "), so no text fits two of
// them and the order of the attempts does not affect the result.
std::optional<sys_seconds> parseHttpDate(std::string_view text) {
    if (auto t = parseImfFixdate(text)) return t;
    if (auto t = parseRfc850(text)) return t;
    return parseAsctime(text);
}

HttpDate httpDate(sys_seconds t) {
    // floor rounds towards the past, so a time before 1970 still gives a time of day from 00:00:00
    // up; a truncating cast would make it negative.
    const sys_days day = floor<days>(t);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{t - day};
    // "Sun, 06 Nov 1994 08:49:37 GMT", built by hand: this runs for every file answer.
    auto two = [](char* at, unsigned v) {
        at[0] = char('0' + v / 10 % 10);
        at[1] = char('0' + v % 10);
    };
    // The array starts uninitialised and has no room for a terminating NUL. The writes below must
    // together cover all 29 bytes.
    HttpDate out;
    char* p = out.text;
    p[4] = p[7] = p[11] = p[16] = p[25] = ' ';
    std::string_view weekday = kShortDays[std::chrono::weekday{day}.c_encoding()];
    std::string_view month = kMonths[unsigned(date.month()) - 1];
    weekday.copy(p, 3);
    p[3] = ',';
    two(p + 5, unsigned(date.day()));
    month.copy(p + 8, 3);
    // Four digits are all the layout has room for. They are written as two pairs: 1994 gives 19
    // and 94.
    const unsigned year = unsigned(std::clamp(int(date.year()), 0, 9999));
    two(p + 12, year / 100);
    two(p + 14, year % 100);
    two(p + 17, unsigned(clock.hours().count()));
    p[19] = ':';
    two(p + 20, unsigned(clock.minutes().count()));
    p[22] = ':';
    two(p + 23, unsigned(clock.seconds().count()));
    std::string_view("GMT").copy(p + 26, 3);
    return out;
}

std::string formatHttpDate(sys_seconds t) {
    return std::string(httpDate(t).view());
}

RangeRequest parseRange(std::string_view header, uint64_t size) {
    using Kind = RangeRequest::Kind;
    RangeRequest out;
    if (header.empty()) return out;
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size() || !base::iequals(header.substr(0, kUnit.size()), kUnit)) {
        return {Kind::invalid, {}};
    }
    header.remove_prefix(kUnit.size());

    bool anyItem = false;
    // One list item per turn. Empty items are skipped, so "0-9,,20-" holds two ranges, but a list
    // of nothing else, such as "bytes=,", ends as invalid through anyItem. One malformed item
    // rejects the whole header, even after good ones.
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view item = base::trim(header.substr(0, comma), base::kBlanks);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (item.empty()) continue;
        anyItem = true;

        size_t dash = item.find('-');
        if (dash == std::string_view::npos) return {Kind::invalid, {}};
        std::string_view first = base::trim(item.substr(0, dash), base::kBlanks);
        std::string_view last = base::trim(item.substr(dash + 1), base::kBlanks);
        if (first.empty()) {
            // The last n bytes.
            uint64_t n;
            if (!parseCount(last, n)) return {Kind::invalid, {}};
            // "-0" is well formed but selects nothing. It still counts as an item, so alone on
            // non-empty content it leads to noOverlap, not invalid.
            if (n == 0 || size == 0) continue;
            // A suffix longer than the content means all of it: "-5" of 3 bytes gives start 0,
            // length 3; of 100 bytes, start 95, length 5.
            n = std::min(n, size);
            out.ranges.push_back({size - n, n});
            continue;
        }
        uint64_t from;
        // Stands for an open end until it is cut to the last byte below: "20-" of 100 bytes gives
        // start 20, length 80.
        uint64_t to = std::numeric_limits<uint64_t>::max();
        if (!parseCount(first, from)) return {Kind::invalid, {}};
        if (!last.empty() && (!parseCount(last, to) || from > to)) return {Kind::invalid, {}};
        // Also keeps size - 1 below from wrapping, since getting past this line means size is at
        // least 1.
        if (from >= size) continue;
        to = std::min(to, size - 1);
        out.ranges.push_back({from, to - from + 1});
    }
    if (!anyItem) return {Kind::invalid, {}};
    if (out.ranges.empty()) {
        // With empty content each range was skipped above, and the answer is the whole, empty
        // content instead of a 416.
        if (size == 0) return {};
        return {Kind::noOverlap, {}};
    }
    uint64_t total = 0;
    for (const ByteRange& r : out.ranges) {
        total += r.length;  // each length is at most size, so this stops before it can wrap
        // Ranges are neither merged nor sorted, so overlaps count twice: "0-,0-" of 100 bytes adds
        // up to 200 and falls back to the whole content. A sum equal to the size is still partial.
        if (total > size) return {};
    }
    out.kind = Kind::partial;
    return out;
}

bool ifRangeAllows(const std::string* ifRange, FileTime modified) {
    if (!ifRange) return true;
    std::string_view v = base::trim(*ifRange, base::kBlanks);
    if (v.empty()) return true;
    if (v.front() == '"' || v.starts_with("W/")) return false;
    auto date = parseHttpDate(v);
    // Equality, not "no later than": a file replaced by an older copy has changed too, and joining
    // its bytes to an earlier part would mix two versions.
    return date && !isUnsetTime(modified) && floor<seconds>(modified) == *date;
}

bool notModifiedSince(std::string_view ifModifiedSince, FileTime modified) {
    auto date = parseHttpDate(base::trim(ifModifiedSince, base::kBlanks));
    // Without the floor, a file modified at 37.5 seconds would count as newer than the 37 its own
    // Last-Modified value says.
    return date && !isUnsetTime(modified) && floor<seconds>(modified) <= *date;
}

Precondition checkPreconditions(const http::Headers& headers, FileTime modified) {
    // Most requests carry no conditional field: one look at the names says so.
    const auto fields = headers.fields();
    // "If-Range" passes this look as well, which only costs the lookups below. Setting bit 0x20
    // folds the two letters to lower case.
    if (std::none_of(fields.begin(), fields.end(), [](const http::Headers::Field& f) {
            return f.name.size() > 3 && (f.name[0] | 0x20) == 'i' && (f.name[1] | 0x20) == 'f' &&
                   f.name[2] == '-';
        })) {
        return Precondition::pass;
    }
    // A present If-Match decides this step alone: when it is "*", If-Unmodified-Since is not
    // looked at.
    if (const std::string* ifMatch = present(headers, "If-Match")) {
        // Without an entity tag only "*" can match.
        if (base::trim(*ifMatch, base::kBlanks) != "*") return Precondition::failed;
    } else if (const std::string* since = present(headers, "If-Unmodified-Since")) {
        auto date = parseHttpDate(base::trim(*since, base::kBlanks));
        // A date that does not parse, or a file without a known time, leaves the condition ignored
        // instead of failed.
        if (date && !isUnsetTime(modified) && floor<seconds>(modified) > *date) {
            return Precondition::failed;
        }
    }
    // Returns either way, so If-Modified-Since counts only when this header is absent or blank. A
    // list of tags cannot match a resource that has none, hence pass.
    if (const std::string* noneMatch = present(headers, "If-None-Match")) {
        return base::trim(*noneMatch, base::kBlanks) == "*" ? Precondition::notModified
                                                            : Precondition::pass;
    }
    if (const std::string* since = present(headers, "If-Modified-Since")) {
        if (notModifiedSince(*since, modified)) return Precondition::notModified;
    }
    return Precondition::pass;
}

}  // namespace statics
