/*
 * Feeds judgeFirstBytes a table of opening byte strings and checks whether it answers undecided,
 * requestLine or other. Each row becomes a test of its own, named after the row. Input that could
 * still grow into a request line stays undecided; a method token, one space and a first target
 * character settle it as requestLine, and a byte that breaks that pattern settles it as other.
 */
#include "server/first_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using server::FirstBytes;

struct FirstBytesCase {
    std::string name;
    std::string bytes;
    FirstBytes judged;
};

class JudgeFirstBytes : public testing::TestWithParam<FirstBytesCase> {};

TEST_P(JudgeFirstBytes, TellsARequestLineFromTheRest) {
    EXPECT_EQ(server::judgeFirstBytes(GetParam().bytes), GetParam().judged);
}

// Room for the space and the target's first character after it.
const std::string kLongestMethod(server::kFirstBytesJudged - 2, 'M');

// The two length rows sit on either side of the limit: kLongestMethod plus a space and a slash is
// exactly kFirstBytesJudged bytes, and one more M leaves the slash outside. The five-byte row
// passes its length because it ends in a zero byte, which a plain literal would drop.
INSTANTIATE_TEST_SUITE_P(
    Table,
    JudgeFirstBytes,
    testing::Values(
        FirstBytesCase{"nothing_yet", "", FirstBytes::undecided},
        FirstBytesCase{"method_so_far", "DELE", FirstBytes::undecided},
        FirstBytesCase{"method_and_space", "PATCH ", FirstBytes::undecided},
        FirstBytesCase{"get", "GET / HTTP/1.1\r\n", FirstBytes::requestLine},
        FirstBytesCase{"options_asterisk", "OPTIONS * HTTP/1.1\r\n", FirstBytes::requestLine},
        FirstBytesCase{"connect_authority", "CONNECT a:443 HTTP/1.1", FirstBytes::requestLine},
        FirstBytesCase{"any_token", "X-Brew!~ /pot", FirstBytes::requestLine},
        FirstBytesCase{"longest_method", kLongestMethod + " /", FirstBytes::requestLine},
        FirstBytesCase{"method_too_long", kLongestMethod + "M /", FirstBytes::other},
        FirstBytesCase{
            "tls_client_hello", std::string("\x16\x03\x01\x02\x00", 5), FirstBytes::other},
        FirstBytesCase{"leading_space", " GET /", FirstBytes::other},
        FirstBytesCase{"tab_after_method", "GET\t/", FirstBytes::other},
        FirstBytesCase{"two_spaces", "GET  /", FirstBytes::other},
        FirstBytesCase{"control_in_target", "GET \x01", FirstBytes::other},
        FirstBytesCase{"blank_lines", "\r\n\r\n", FirstBytes::other}),
    [](const auto& info) { return info.param.name; });

}  // namespace
