// How the service frames requests on a connection: a request is read as exactly the bytes a
// strict server reads for it, so a request hidden in a body is never served, whatever the
// framing headers say; what HTTP/1.1 forbids is refused with the server's own answer, Date
// included, and the connection closes.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using e2e::Connection;
using e2e::Reply;
using namespace std::chrono_literals;

// Read as a request of its own, it would be answered 404.
const std::string kSmuggled = "GET /kelvra/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
// Sent after each case: a request still read after it is answered, and then the service
// closes.
const std::string kLast = "GET /kelvra/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Wraps data as one chunk, with its size in hexadecimal: the 41 bytes of kSmuggled become "29", a
// line end, the data and a line end. It does not end the body; callers append the zero chunk
// themselves. Empty data would produce that zero chunk and end the body early. The buffer is large
// enough for the 16 digits of a 64-bit size, the line end and the terminator.
std::string chunk(const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Builds the head of a POST only. Each field in headers must bring its own line end, because the
// blank line that closes the head is added right after them; the caller appends the body.
std::string post(const std::string& headers) {
    return "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           headers + "\r\n";
}

// Every answer on the connection until it closes.
std::vector<Reply> answers(std::string raw) {
    std::vector<Reply> out;
    for (;;) {
        size_t consumed = 0;
        // Reads the reply at the front of raw and learns how many bytes it took. Status 0 means
        // that no further reply could be read, which is also how the loop ends once raw is used
        // up.
        Reply reply = e2e::parseReply(raw, consumed);
        if (reply.status == 0) break;
        out.push_back(reply);
        if (consumed == 0) break;  // a body that runs to the close
        // Brings the next reply to the front. raw is the function's own copy, so the caller can
        // still print the full text when a check fails.
        raw.erase(0, consumed);
    }
    return out;
}

// One way to frame a request and the answers it must lead to. With {200, 200} the second answer
// belongs to kLast; with a single 400, 501 or 505 the connection closed before kLast was served. A
// 404 in the list would mean that the hidden request was taken for a real one.
struct Framing {
    std::string name;
    std::string request;
    std::vector<int> statuses;  // of every answer, in order
};

// GoogleTest finds this by argument-dependent lookup and shows the case by name in its messages,
// instead of dumping the object's bytes.
void PrintTo(const Framing& c, std::ostream* os) {
    *os << c.name;
}

class RequestFraming : public e2e::SharedServiceTest<RequestFraming>,
                       public testing::WithParamInterface<Framing> {};

TEST_P(RequestFraming, ReadsExactlyTheRequestsSent) {
    Connection c(service_->port());
    // The case and kLast go out together, so bytes wrongly left over from the case would be read
    // as the start of the next request and change the list of answers.
    c.send(GetParam().request + kLast);
    const std::string raw = c.readAll(5s);
    std::vector<int> statuses;
    for (const Reply& reply : answers(raw)) {
        statuses.push_back(reply.status);
        EXPECT_TRUE(reply.has("Date")) << reply.status;
    }
    // Comparing whole lists checks the number and the order of the answers as well as their
    // values, so one answer too many fails just as a wrong status does.
    EXPECT_EQ(statuses, GetParam().statuses) << raw.substr(0, 400);
    // No further waiting is needed, since readAll has already read up to the end or used its time.
    EXPECT_TRUE(c.closedByPeer(0ms)) << "the connection stayed open";
}

// A coding the service does not support gets 501, while chunked repeated, quoted, not last or
// combined with a Content-Length gets 400. The name must match as a whole, whatever its case:
// CHUNKED is accepted and xchunked is not. Equal repeated lengths pass, differing ones do not. The
// three huge lengths sit at the edges of 64-bit numbers: 2 to the 63 overflows a signed one, and 2
// to the 64 would wrap to 0 in an unsigned one, making the body look empty. The HTTP/1.0 request
// without Host has one answer because its connection closes after it.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RequestFraming,
    testing::Values(
        // Framings that are sound: the hidden request is body.
        Framing{"chunked",
                post("Transfer-Encoding: chunked\r\n") + chunk(kSmuggled) + "0\r\n\r\n",
                {200, 200}},
        Framing{"chunked_any_case",
                post("Transfer-Encoding: CHUNKED\r\n") + chunk(kSmuggled) + "0\r\n\r\n",
                {200, 200}},
        Framing{"length",
                post("Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n") + kSmuggled,
                {200, 200}},
        Framing{"same_length_twice",
                post("Content-Length: " + std::to_string(kSmuggled.size()) +
                     "\r\nContent-Length: " + std::to_string(kSmuggled.size()) + "\r\n") +
                    kSmuggled,
                {200, 200}},
        // Transfer codings other than one chunked, with the hidden request right after the head.
        Framing{"xchunked", post("Transfer-Encoding: xchunked\r\n") + kSmuggled, {501}},
        Framing{"chunked_then_identity",
                post("Transfer-Encoding: chunked, identity\r\n") + kSmuggled,
                {400}},
        Framing{
            "chunked_twice", post("Transfer-Encoding: chunked, chunked\r\n") + kSmuggled, {400}},
        Framing{"chunked_in_two_fields",
                post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + kSmuggled,
                {400}},
        Framing{"quoted_chunked", post("Transfer-Encoding: \"chunked\"\r\n") + kSmuggled, {400}},
        Framing{"gzip", post("Transfer-Encoding: gzip\r\n") + kSmuggled, {501}},
        Framing{"gzip_then_chunked",
                post("Transfer-Encoding: gzip, chunked\r\n") + chunk(kSmuggled) + "0\r\n\r\n",
                {501}},
        Framing{"identity", post("Transfer-Encoding: identity\r\n") + kSmuggled, {501}},
        Framing{"empty_coding", post("Transfer-Encoding: \r\n") + kSmuggled, {400}},
        Framing{"identity_with_length",
                post("Transfer-Encoding: identity\r\nContent-Length: 0\r\n") + kSmuggled,
                {400}},
        Framing{"length_with_identity",
                post("Content-Length: 0\r\nTransfer-Encoding: identity\r\n") + kSmuggled,
                {400}},
        Framing{"chunked_with_length",
                post("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n") + kSmuggled,
                {400}},
        Framing{"length_with_chunked",
                post("Content-Length: 0\r\nTransfer-Encoding: chunked\r\n") + kSmuggled,
                {400}},
        Framing{"chunked_in_http10",
                "POST /kelvra/workflow HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunk(kSmuggled) + "0\r\n\r\n",
                {400}},
        // Lengths.
        Framing{
            "two_lengths", post("Content-Length: 0\r\nContent-Length: 5\r\n") + kSmuggled, {400}},
        Framing{"length_list_differs", post("Content-Length: 0, 5\r\n") + kSmuggled, {400}},
        Framing{"negative_length", post("Content-Length: -1\r\n") + kSmuggled, {400}},
        Framing{"signed_length", post("Content-Length: +0\r\n") + kSmuggled, {400}},
        Framing{"length_of_2_to_63", post("Content-Length: 9223372036854775808\r\n"), {400}},
        Framing{
            "length_of_2_to_64_less_1", post("Content-Length: 18446744073709551615\r\n"), {400}},
        Framing{"length_past_2_to_64", post("Content-Length: 18446744073709551616\r\n"), {400}},
        // Host.
        Framing{"no_host", "GET /kelvra/version HTTP/1.1\r\n\r\n", {400}},
        Framing{"two_hosts", "GET /kelvra/version HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", {400}},
        Framing{"host_with_space", "GET /kelvra/version HTTP/1.1\r\nHost: a b\r\n\r\n", {400}},
        Framing{"host_with_path", "GET /kelvra/version HTTP/1.1\r\nHost: a/b@c\r\n\r\n", {400}},
        Framing{
            "ipv6_host", "GET /kelvra/version HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {200, 200}},
        Framing{"absolute_form",
                "GET http://a.example/kelvra/version HTTP/1.1\r\nHost: b.example\r\n\r\n",
                {200, 200}},
        Framing{"http10_without_host", "GET /kelvra/version HTTP/1.0\r\n\r\n", {200}},
        // The request line.
        Framing{"empty_lines_before",
                "\r\n\r\nGET /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n",
                {200, 200}},
        Framing{"minor_version_2", "GET /kelvra/version HTTP/1.2\r\nHost: x\r\n\r\n", {200, 200}},
        Framing{"version_2", "GET /kelvra/version HTTP/2.0\r\nHost: x\r\n\r\n", {505}},
        Framing{"version_3", "GET /kelvra/version HTTP/3.0\r\nHost: x\r\n\r\n", {505}},
        Framing{"version_lower_case", "GET /kelvra/version http/1.1\r\nHost: x\r\n\r\n", {400}},
        Framing{"garbage", "GARBAGE\r\n\r\n", {400}}),
    [](const auto& info) { return info.param.name; });

struct LongField {
    std::string name, field;
    // length of the value in bytes, without the field's name
    size_t size;
};

void PrintTo(const LongField& c, std::ostream* os) {
    *os << c.name;
}

class LongFields : public e2e::SharedServiceTest<LongFields>,
                   public testing::WithParamInterface<LongField> {};

// A field is as long as the head allows (1 MiB), not 64 KiB.
TEST_P(LongFields, AreServedWhileTheHeadFitsItsLimit) {
    // The value is size times the letter v. The largest case, 900 KiB, is 921600 bytes and leaves
    // about 124 KiB of the 1 MiB head for the request line, Host and the field's name.
    const Reply reply =
        service_->request("GET /kelvra/version HTTP/1.1\r\nHost: x\r\n" + GetParam().field + ": " +
                          std::string(GetParam().size, 'v') + "\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"version\":\"1\"}");
}

// The smallest value is exactly 64 KiB, so together with its name the field is already past that
// size. The rows cover two well-known fields and one that the service has no reason to know.
INSTANTIATE_TEST_SUITE_P(Table,
                         LongFields,
                         testing::Values(LongField{"user_agent_64_kib", "User-Agent", 64 * 1024},
                                         LongField{"cookie_200_kib", "Cookie", 200 * 1024},
                                         LongField{"unknown_900_kib", "X-Long", 900 * 1024}),
                         [](const auto& info) { return info.param.name; });

class ManyRanges : public e2e::SharedServiceTest<ManyRanges> {
public:
    // The file has to be longer than the highest offset asked for, 19998, so that each range in
    // the request can be satisfied.
    static e2e::Options options() {
        e2e::Options o;
        o.files["swagger/digits.txt"] = std::string(30000, '7');
        return o;
    }
};

// Asks for single bytes at even offsets: 0-0, 2-2, 4-4 and so on up to 19998-19998, which makes
// 10000 parts. The odd bytes left out between them keep neighbouring ranges from touching, so they
// cannot be joined into one without adding bytes. The field comes to 108895 bytes, well within the
// limit of the head.
TEST_F(ManyRanges, ARangeOfTenThousandPartsIsAnswered) {
    std::string range = "bytes=0-0";
    for (int i = 1; i < 10000; ++i) {
        const std::string at = std::to_string(2 * i);
        range.append(",").append(at).append("-").append(at);
    }
    Connection c(service_->port());
    c.send("GET /swagger/digits.txt HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n");
    const Reply reply = c.read();
    // Whatever status the service chooses is accepted. Status 0 stands for no reply at all, for
    // instance because the connection ended without one.
    EXPECT_NE(reply.status, 0) << "no answer";
}

}  // namespace
