// Floods of malformed requests: each copy is refused and its connection closed.
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::inParallel;
using e2e::SharedService;

// A literal with its NUL bytes, without the terminating one.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    // The array reference lets the compiler supply N, so the length doesn't come from a search for
    // a NUL. "GE\0T" has N = 5 and yields four bytes, where the plain conversion from const char*
    // would stop after "GE".
    return std::string(text, N - 1);
}

// One row of the table: a request sent byte for byte on a fresh connection, and the label its test
// case runs under.
struct Malformed {
    // Becomes the gtest case name, so it must be unique in the table and use only letters, digits
    // and underscores.
    std::string name;
    // A literal with an embedded NUL has to come through bytes(), or it would be cut short before
    // it is sent.
    std::string request;
};

class MalformedFlood : public SharedService, public testing::WithParamInterface<Malformed> {};

// Every copy of the request is answered 400 (431 for an oversized head, 505 for a major
// version other than 1) or not at all, and the connection is closed after it.
TEST_P(MalformedFlood, IsRefusedAndClosed) {
    const std::string& request = GetParam().request;
    constexpr int kCopies = 40;
    // Atomic because the callbacks that count run in parallel.
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    inParallel(kCopies, 8, [&](int) {
        Connection c(service_->port());
        c.send(request);
        const std::string answer = c.readAll(5s);
        // An empty answer counts as a refusal too. The space after each code ends the match, so
        // only the exact three-digit status passes. The three codes are accepted for every row
        // alike.
        const bool ok = answer.empty() || answer.starts_with("HTTP/1.1 400 ") ||
                        answer.starts_with("HTTP/1.1 431 ") || answer.starts_with("HTTP/1.1 505 ");
        (ok ? refused : other)++;
        // Non-fatal, so the other copies go on. The excerpt is capped at 200 characters to keep
        // the log readable when many copies fail.
        if (!ok) ADD_FAILURE() << answer.substr(0, 200);
    });
    EXPECT_EQ(refused.load(), kCopies);
    expectRecovered(*service_, baseline_);
}

// The numeric rows exceed 64 bits: the decimal length is far above 2^64, and the huge chunk size
// has more than sixteen hex digits. The oversized head carries (1 << 20) + 10 = 1048586 letters in
// its target, just over 1 MiB. The binary row gets a blank line appended after its raw bytes.
INSTANTIATE_TEST_SUITE_P(
    Table,
    MalformedFlood,
    testing::Values(
        Malformed{"garbage", "GARBAGE\r\n\r\n"},
        Malformed{"binary", bytes("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03") + "\r\n\r\n"},
        Malformed{"no_version", "GET /kelvra/version\r\n\r\n"},
        Malformed{"version_two", "GET /kelvra/version HTTP/2.0\r\nHost: x\r\n\r\n"},
        Malformed{"version_lower_case", "GET /kelvra/version http/1.1\r\nHost: x\r\n\r\n"},
        Malformed{"version_trailing", "GET /kelvra/version HTTP/1.1x\r\nHost: x\r\n\r\n"},
        Malformed{"version_two_digits", "GET /kelvra/version HTTP/11\r\nHost: x\r\n\r\n"},
        Malformed{"version_cut", "GET /kelvra/version HTTP/1.\r\nHost: x\r\n\r\n"},
        Malformed{"two_spaces", "GET  /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n"},
        Malformed{"header_without_colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
        Malformed{"space_in_header_name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n"},
        Malformed{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
        Malformed{"empty_header_name", "GET / HTTP/1.1\r\n: x\r\n\r\n"},
        Malformed{"nul_in_method", bytes("GE\0T / HTTP/1.1\r\nHost: x\r\n\r\n")},
        Malformed{"nul_in_target", bytes("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n")},
        Malformed{"nul_in_header_name", bytes("GET / HTTP/1.1\r\nX\0Y: v\r\n\r\n")},
        Malformed{"nul_in_header_value", bytes("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n")},
        Malformed{"bad_content_length",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
        Malformed{"negative_content_length",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
        Malformed{"overflowing_content_length",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: "
                  "99999999999999999999999\r\n\r\n"},
        Malformed{"two_content_lengths",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                  "Content-Length: 2\r\n\r\nab"},
        Malformed{"huge_chunk_size",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc"},
        Malformed{"bad_chunk_size",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "zz\r\nabc\r\n0\r\n\r\n"},
        Malformed{"oversized_head",
                  "GET /" + std::string((1 << 20) + 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
