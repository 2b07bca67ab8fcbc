/*
 * Pins the exact bytes that routing::writeJson produces from a Boost.JSON value, and the error
 * text when it cannot write one. Two tables cover string escaping and number formatting through
 * the helper compact, which writes without indentation. The remaining tests check key order,
 * indentation and failure on whole documents. Since the comparisons are by text, a change in
 * spacing, escaping or number style shows up here even if the JSON stays equivalent.
 */
#include "routing/json_writer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

namespace json = boost::json;

// Writes without indentation and expects success; on failure the writer's own error is added to
// the test output, and whatever is in out is still returned for the caller's comparison.
std::string compact(const json::value& v) {
    std::string out;
    std::string error;
    EXPECT_TRUE(routing::writeJson(v, false, out, error)) << error;
    return out;
}

struct StringCase {
    std::string name, in, want;
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, Escapes) {
    // Keys follow the same rules as values.
    json::object o;
    // Strings are set directly instead of parsed from JSON text, as the parser would by default
    // reject the invalid UTF-8 in the table before the writer saw it.
    o[GetParam().in] = GetParam().in;
    EXPECT_EQ(compact(json::value(GetParam().in)), "\"" + GetParam().want + "\"");
    EXPECT_EQ(compact(o), "{\"" + GetParam().want + "\":\"" + GetParam().want + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    JsonString,
    testing::Values(
        StringCase{"plain", "version 1", "version 1"},
        StringCase{"short_escapes", "\"\\\b\f\n\r\t/", "\\\"\\\\\\b\\f\\n\\r\\t/"},
        StringCase{"other_controls_lower_hex",
                   std::string("\x00\x01\x1f\x7f", 4),
                   "\\u0000\\u0001\\u001f\x7f"},
        StringCase{"html_characters",
                   "<a href='x'>&</a>",
                   "\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"},
        StringCase{"line_and_paragraph_separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        StringCase{"non_ascii_unchanged", "é € 😀 \xf4\x8f\xbf\xbf", "é € 😀 \xf4\x8f\xbf\xbf"},
        StringCase{"lone_continuation",
                   "a\x80"
                   "b",
                   "a\\ufffdb"},
        StringCase{"invalid_lead", "\xff\xfe", "\\ufffd\\ufffd"},
        StringCase{"truncated_at_end", "x\xc3", "x\\ufffd"},
        StringCase{"truncated_three_byte_each_byte",
                   "\xe2\x82"
                   "x",
                   "\\ufffd\\ufffdx"},
        StringCase{"truncated_four_byte",
                   "\xf0\x9f\x98"
                   "!",
                   "\\ufffd\\ufffd\\ufffd!"},
        StringCase{"overlong_two_byte", "\xc0\xaf", "\\ufffd\\ufffd"},
        StringCase{"overlong_three_byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"above_max_code_point", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"valid_after_invalid", "\xe2\xe2\x82\xac", "\\ufffd€"}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
    std::string name;
    // Held as a json::value so that signed, unsigned and double inputs keep their kind; uint64_max
    // would not fit in a signed 64-bit integer.
    json::value in;
    std::string want;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumber, Writes) {
    EXPECT_EQ(compact(GetParam().in), GetParam().want);
}

// Doubles use the shortest digits that read back as the same value. Plain notation reaches at
// least from 1e-6 to 1e20, and 1e21 already takes an exponent. Exponents carry a sign but no
// padding zero: -2.5e-8, not -2.5e-08.
INSTANTIATE_TEST_SUITE_P(
    Table,
    JsonNumber,
    testing::Values(NumberCase{"int_zero", json::value(0), "0"},
                    NumberCase{"int64_min",
                               json::value(std::numeric_limits<int64_t>::min()),
                               "-9223372036854775808"},
                    NumberCase{"uint64_max",
                               json::value(std::numeric_limits<uint64_t>::max()),
                               "18446744073709551615"},
                    NumberCase{"whole_double", json::value(1.0), "1"},
                    NumberCase{"negative_zero", json::value(-0.0), "-0"},
                    NumberCase{"shortest_round_trip", json::value(0.1), "0.1"},
                    NumberCase{"many_digits", json::value(123456789.125), "123456789.125"},
                    NumberCase{"below_exponent_limit", json::value(1e20), "100000000000000000000"},
                    NumberCase{"exponent_from_1e21", json::value(1e21), "1e+21"},
                    NumberCase{"smallest_plain", json::value(1e-6), "0.000001"},
                    NumberCase{"small_plain", json::value(0.000001234), "0.000001234"},
                    NumberCase{"one_digit_negative_exponent", json::value(-2.5e-8), "-2.5e-8"},
                    NumberCase{"three_digit_exponent", json::value(1.5e-300), "1.5e-300"},
                    NumberCase{"largest",
                               json::value(std::numeric_limits<double>::max()),
                               "1.7976931348623157e+308"},
                    NumberCase{"smallest_subnormal", json::value(5e-324), "5e-324"}),
    [](const auto& info) { return info.param.name; });

// The keys are deliberately out of order at several depths, with an empty key, an upper-case one
// and a non-ASCII one, so that both layouts below also test sorting.
json::value nested() {
    return json::parse(
        R"({"b":[1,{"z":null,"y":true},[],{}],"a":{"é":false,"B":"x","a":[[2]]},"":0})");
}

// By bytes, "B" (0x42) comes before "a" (0x61), and "é" (first byte 0xC3) after both; the empty
// key is first. Array elements keep their order.
TEST(JsonWriter, SortsKeysByBytesAtEveryLevel) {
    EXPECT_EQ(compact(nested()),
              R"({"":0,"a":{"B":"x","a":[[2]],"é":false},"b":[1,{"y":true,"z":null},[],{}]})");
}

// Empty containers stay on one line as [] and {}, a space follows the colon, and no newline ends
// the document.
TEST(JsonWriter, IndentsTwoSpacesPerLevel) {
    std::string out;
    std::string error;
    ASSERT_TRUE(routing::writeJson(nested(), true, out, error));
    EXPECT_EQ(out,
              "{\n"
              "  \"\": 0,\n"
              "  \"a\": {\n"
              "    \"B\": \"x\",\n"
              "    \"a\": [\n"
              "      [\n"
              "        2\n"
              "      ]\n"
              "    ],\n"
              "    \"é\": false\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"y\": true,\n"
              "      \"z\": null\n"
              "    },\n"
              "    [],\n"
              "    {}\n"
              "  ]\n"
              "}");
}

// Each text is both input and wanted output: with no members to break over lines, indentation must
// add nothing.
TEST(JsonWriter, EmptyAndScalarDocumentsAreTheSameIndented) {
    for (const char* text : {"{}", "[]", "null", "\"s\"", "-1"}) {
        std::string out;
        std::string error;
        ASSERT_TRUE(routing::writeJson(json::parse(text), true, out, error));
        EXPECT_EQ(out, text);
    }
}

TEST(JsonWriter, NumbersJsonCannotExpressAreErrors) {
    struct Case {
        double in;
        const char* error;
    };

    for (const Case& c :
         {Case{std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
          Case{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
          Case{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
        json::object o;
        o["ok"] = 1;
        // The bad number sits inside an array inside an object, after valid members, so the
        // failure has to travel up through both levels. The message names the value but not its
        // place.
        o["x"] = json::array{1, c.in};
        std::string out;
        std::string error;
        EXPECT_FALSE(routing::writeJson(o, false, out, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
