/*
 * Runs http::parseMediaType over a table of media type texts, well formed and malformed. A row
 * holds the input and either the expected type and parameters or the expected error text, and an
 * empty wantType marks it as a rejection. The one test body branches on whether a result came
 * back, so a new case needs just another row.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct MediaCase {
    std::string name, in;
    std::string wantType;  // empty: the text is rejected with wantError
    Params wantParams;
    std::string wantError;
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the row's name and not the raw bytes of the struct.
void PrintTo(const MediaCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseMediaType : public testing::TestWithParam<MediaCase> {};

TEST_P(ParseMediaType, Parses) {
    const auto& c = GetParam();
    std::string error;
    std::optional<http::MediaType> got = http::parseMediaType(c.in, error);
    ASSERT_EQ(got.has_value(), !c.wantType.empty()) << error;
    if (got) {
        EXPECT_EQ(got->type, c.wantType);
        // Order counts: the parameters must come back as they were written.
        EXPECT_EQ(got->params, c.wantParams);
    } else {
        EXPECT_EQ(error, c.wantError);
    }
}

// Row names become part of the test names, so they must be unique and hold just letters, digits
// and underscores. In duplicate_names, C is lower-cased to c and clashes with the first c. An
// empty value passes when quoted, as in filename="", but a bare a= is refused.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ParseMediaType,
    testing::Values(
        MediaCase{"plain", "text/plain", "text/plain", {}, ""},
        MediaCase{"lower_cased_names_unquoted_values",
                  " Multipart/Form-Data ; Boundary=\"a\\\"b c\" ;x=1;",
                  "multipart/form-data",
                  {{"boundary", "a\"b c"}, {"x", "1"}},
                  ""},
        MediaCase{"disposition_token",
                  "form-data; name=\"a;b\"; filename=\"\"",
                  "form-data",
                  {{"name", "a;b"}, {"filename", ""}},
                  ""},
        MediaCase{"space_around_equals", "a/b; c = d", "a/b", {{"c", "d"}}, ""},
        MediaCase{"empty", "", "", {}, "mime: no media type"},
        MediaCase{"parameters_only", "; a=b", "", {}, "mime: no media type"},
        MediaCase{"no_subtype", "text/", "", {}, "mime: invalid media type"},
        MediaCase{"text_after_type", "text/plain x", "", {}, "mime: invalid media type"},
        MediaCase{
            "parameter_without_name", "text/plain; =x", "", {}, "mime: invalid media parameter"},
        MediaCase{
            "parameter_without_value", "text/plain; a=", "", {}, "mime: invalid media parameter"},
        MediaCase{
            "parameter_without_equals", "text/plain; a", "", {}, "mime: invalid media parameter"},
        MediaCase{"unterminated_quote", "a/b; c=\"x", "", {}, "mime: invalid media parameter"},
        MediaCase{"control_in_quote", "a/b; c=\"x\x01\"", "", {}, "mime: invalid media parameter"},
        MediaCase{"text_after_value", "a/b; c=d e", "", {}, "mime: invalid media parameter"},
        MediaCase{"duplicate_names", "a/b; c=1; C=2", "", {}, "mime: duplicate parameter name"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
