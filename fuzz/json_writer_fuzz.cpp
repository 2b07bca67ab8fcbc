// The JSON writer on values read from fuzzed JSON text. The first byte chooses whether the
// reader lets invalid UTF-8 through, which the writer must replace.

#include "check.hpp"
#include "routing/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;

// Deep enough for any nesting a fuzz input can hold.
json::parse_options readOptions(bool allowInvalidUtf8) {
    json::parse_options options;
    options.max_depth = 100000;
    options.allow_invalid_utf8 = allowInvalidUtf8;
    return options;
}

bool isNumber(const json::value& v) {
    return v.is_int64() || v.is_uint64() || v.is_double();
}

// Numbers written as integers read back as integers ("1.0" comes back as 1), and the reader
// is not always exact in the last place: numbers match when within two steps of each other.
bool sameNumber(const json::value& a, const json::value& b) {
    if (a.kind() == b.kind() && !a.is_double()) return a == b;
    const double x = a.to_number<double>();
    const double y = b.to_number<double>();
    const double step = std::nextafter(x, y);
    return x == y || step == y || std::nextafter(step, y) == y;
}

// Same shape and content; object keys in ascending byte order in `written`.
bool sameValue(const json::value& original, const json::value& written) {
    if (isNumber(original) && isNumber(written)) return sameNumber(original, written);
    if (original.kind() != written.kind()) return false;
    if (original.is_array()) {
        const auto& a = original.get_array();
        const auto& b = written.get_array();
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i])) return false;
        }
        return true;
    }
    if (original.is_object()) {
        const auto& a = original.get_object();
        const auto& b = written.get_object();
        if (a.size() != b.size()) return false;
        const json::key_value_pair* previous = nullptr;
        for (const auto& member : b) {
            if (previous && !(previous->key() < member.key())) return false;
            const json::value* source = a.if_contains(member.key());
            if (!source || !sameValue(*source, member.value())) return false;
            previous = &member;
        }
        return true;
    }
    return original == written;
}

// Each double alone is written in a form that reads back exactly.
bool doublesRoundTrip(const json::value& v) {
    if (v.is_double()) {
        std::string text, error;
        if (!routing::writeJson(v, false, text, error)) return true;  // NaN and infinities
        double back = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        return ec == std::errc() && end == text.data() + text.size() && back == v.get_double();
    }
    if (v.is_array()) {
        for (const auto& item : v.get_array()) {
            if (!doublesRoundTrip(item)) return false;
        }
    }
    if (v.is_object()) {
        for (const auto& member : v.get_object()) {
            if (!doublesRoundTrip(member.value())) return false;
        }
    }
    return true;
}

bool holdsNonFinite(const json::value& v) {
    if (v.is_double()) return !std::isfinite(v.get_double());
    if (v.is_array()) {
        for (const auto& item : v.get_array()) {
            if (holdsNonFinite(item)) return true;
        }
    }
    if (v.is_object()) {
        for (const auto& member : v.get_object()) {
            if (holdsNonFinite(member.value())) return true;
        }
    }
    return false;
}

void checkWritten(const json::value& value, bool indented, bool validUtf8) {
    std::string out, error;
    if (!routing::writeJson(value, indented, out, error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(holdsNonFinite(value));
        return;
    }
    FUZZ_CHECK(error.empty());
    // The output is strict JSON (valid UTF-8 included) whatever the value held.
    json::error_code ec;
    const json::value back = json::parse(out, ec, {}, readOptions(false));
    FUZZ_CHECK(!ec);
    // Characters that end script blocks or lines never appear as they are.
    FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos);
    FUZZ_CHECK(out.find("\xe2\x80\xa9") == std::string::npos);
    if (!indented) FUZZ_CHECK(out.find('\n') == std::string::npos);
    if (validUtf8) FUZZ_CHECK(sameValue(value, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool allowInvalidUtf8 = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    json::error_code ec;
    const json::value value = json::parse(text, ec, {}, readOptions(allowInvalidUtf8));
    if (ec) return 0;
    // Text read strictly holds valid UTF-8 only; otherwise check against a strict reading.
    bool validUtf8 = !allowInvalidUtf8;
    if (allowInvalidUtf8) {
        json::error_code strict;
        json::parse(text, strict, {}, readOptions(false));
        validUtf8 = !strict;
    }
    FUZZ_CHECK(doublesRoundTrip(value));
    checkWritten(value, false, validUtf8);
    checkWritten(value, true, validUtf8);
    return 0;
}
