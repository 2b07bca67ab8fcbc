/*
 * Checks how the CGI variables of a FastCGI request become an http::Request. The variables are
 * encoded as a pair stream, given to requestFromParams together with the address of the
 * connection's peer, and the filled request is compared field by field. Two kinds of failure are
 * kept apart: a stream that does not parse gives parsed == false, while a stream that parses but
 * describes no acceptable request gives a refusal text. Most cases add a few variables to a common
 * base and state only the fields they are about.
 */
#include "protocols/fcgi/fcgi_request.hpp"

#include "protocols/fcgi/fcgi_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Encodes the variables in the order given and keeps repeated names, which the cases on overriding
// and on repeated headers need.
std::string stream(const Variables& variables) {
    std::string out;
    for (const auto& [name, value] : variables) fcgi::appendFcgiPair(out, name, value);
    return out;
}

// What nginx's fastcgi_params send for a plain GET, with the variables of a case after them.
Variables withBase(Variables more) {
    Variables all = {{"REQUEST_METHOD", "GET"},
                     {"REQUEST_URI", "/kelvra/version"},
                     {"SERVER_PROTOCOL", "HTTP/1.1"},
                     {"REMOTE_ADDR", "192.0.2.7"},
                     {"REMOTE_PORT", "5012"}};
    // A variable that is also in the base ends up in the stream twice, with the case's value last.
    // Cases that set REQUEST_URI, REQUEST_METHOD or REMOTE_ADDR this way rely on the later value
    // winning.
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

struct MappingCase {
    std::string name;
    Variables variables;
    // Empty means the request must be accepted; otherwise the exact text is compared and the
    // request's fields are not looked at.
    std::string refusal;
    // What the request holds then, field by field; unset fields are not checked.
    std::optional<std::string> method, target, path, query, host, remote, version;
    std::optional<int64_t> bodyLength;
    std::optional<bool> tls;
    // Unlike the optional fields this one is compared for each accepted case, so leaving it empty
    // demands a request without header fields.
    Variables headers;  // these fields, in order, and no others
};

class RequestFromParams : public testing::TestWithParam<MappingCase> {};

TEST_P(RequestFromParams, FillsTheRequest) {
    const MappingCase& c = GetParam();
    http::Request request;
    // The encoded stream is a temporary that is gone after this statement, so nothing the request
    // holds may point into it. The address stands in when the variables name no client.
    const fcgi::CgiParamsResult result =
        fcgi::requestFromParams(stream(c.variables), "10.0.0.1:9000", request);
    ASSERT_TRUE(result.parsed);
    EXPECT_EQ(result.refusal, c.refusal);
    if (!c.refusal.empty()) return;
    if (c.method) {
        EXPECT_EQ(request.method, *c.method);
    }
    if (c.target) {
        EXPECT_EQ(request.target, *c.target);
    }
    if (c.path) {
        EXPECT_EQ(request.path, *c.path);
    }
    if (c.query) {
        EXPECT_EQ(request.rawQuery, *c.query);
    }
    if (c.host) {
        EXPECT_EQ(request.host, *c.host);
    }
    if (c.remote) {
        EXPECT_EQ(request.remoteAddr, *c.remote);
    }
    if (c.version) {
        EXPECT_EQ(request.version, *c.version);
    }
    if (c.bodyLength) {
        EXPECT_EQ(request.declaredBodyLength(), *c.bodyLength);
    }
    if (c.tls) {
        EXPECT_EQ(request.tls, *c.tls);
    }
    // Copied into plain pairs so that names, values, order and repeats are checked in one
    // comparison.
    Variables fields;
    for (const auto& f : request.headers.fields()) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, c.headers);
}

MappingCase named(std::string name, Variables variables) {
    MappingCase c;
    c.name = std::move(name);
    c.variables = std::move(variables);
    return c;
}

// Each call of named() gives a new MappingCase with its optional fields unset, so assigning to `c`
// carries nothing over from the case before.
std::vector<MappingCase> mappingCases() {
    std::vector<MappingCase> cases;

    // Address and port are joined into one remote address. HTTP_HOST serves twice, as the
    // request's host and as a Host field.
    MappingCase c = named("nginx_get", withBase({{"QUERY_STRING", ""}, {"HTTP_HOST", "svc"}}));
    c.method = "GET";
    c.target = "/kelvra/version";
    c.path = "/kelvra/version";
    c.query = "";
    c.host = "svc";
    c.remote = "192.0.2.7:5012";
    c.version = "HTTP/1.1";
    c.bodyLength = 0;
    c.tls = false;
    c.headers = {{"Host", "svc"}};
    cases.push_back(c);

    // Only the path is decoded: "%20" becomes a space there, while the target and the query keep
    // their escapes, "%41" included.
    c = named(
        "raw_target_and_decoded_path",
        withBase({{"REQUEST_URI", "/static/a%20b.txt?x=%41&y"}, {"QUERY_STRING", "x=%41&y"}}));
    c.target = "/static/a%20b.txt?x=%41&y";
    c.path = "/static/a b.txt";
    c.query = "x=%41&y";
    cases.push_back(c);

    c = named("query_from_the_target_without_query_string", withBase({{"REQUEST_URI", "/a?b=c"}}));
    c.query = "b=c";
    cases.push_back(c);

    // Without REQUEST_URI the target is put together as SCRIPT_NAME + PATH_INFO + "?" +
    // QUERY_STRING. A missing SERVER_PROTOCOL counts as HTTP/1.1.
    c = named("cgi_pieces_without_request_uri",
              {{"REQUEST_METHOD", "GET"},
               {"SCRIPT_NAME", "/kelvra"},
               {"PATH_INFO", "/workflow/7"},
               {"QUERY_STRING", "q=1"}});
    c.target = "/kelvra/workflow/7?q=1";
    c.path = "/kelvra/workflow/7";
    c.query = "q=1";
    c.remote = "10.0.0.1:9000";  // no REMOTE_ADDR: the connection's peer
    c.version = "HTTP/1.1";
    cases.push_back(c);

    // The pieces come decoded: their "#" was an escape, part of the path.
    c = named("hash_in_the_cgi_pieces",
              {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/static"}, {"PATH_INFO", "/a#b.txt"}});
    c.path = "/static/a#b.txt";
    cases.push_back(c);

    // The authority in an absolute target takes precedence over HTTP_HOST for the host, but the
    // Host field keeps what the client sent.
    c = named("absolute_target_gives_path_and_host",
              withBase({{"REQUEST_URI", "http://example.test:81/kelvra/version"},
                        {"HTTP_HOST", "other"}}));
    c.path = "/kelvra/version";
    c.host = "example.test:81";
    c.headers = {{"Host", "other"}};
    cases.push_back(c);

    // SERVER_NAME fills the host when neither the target nor HTTP_HOST gives one; no Host field is
    // made up for it.
    c = named("host_from_server_name", withBase({{"SERVER_NAME", "front.test"}}));
    c.host = "front.test";
    cases.push_back(c);

    // The HTTP_ prefix goes, underscores become dashes and each word gets a capital:
    // HTTP_ACCEPT_ENCODING turns into Accept-Encoding. Repeated fields stay separate and in order.
    // A bare "HTTP_" and variables without the prefix, such as DOCUMENT_ROOT, give no field.
    c = named("headers_named_as_http_writes_them",
              withBase({{"HTTP_ACCEPT_ENCODING", "gzip"},
                        {"HTTP_X_FORWARDED_FOR", "203.0.113.9"},
                        {"HTTP_RANGE", "bytes=0-1"},
                        {"HTTP_X_A", "1"},
                        {"HTTP_X_A", "2"},
                        {"HTTP_", "nameless"},
                        {"DOCUMENT_ROOT", "/srv"}}));
    c.headers = {{"Accept-Encoding", "gzip"},
                 {"X-Forwarded-For", "203.0.113.9"},
                 {"Range", "bytes=0-1"},
                 {"X-A", "1"},
                 {"X-A", "2"}};
    cases.push_back(c);

    // CONTENT_TYPE and CONTENT_LENGTH decide, and their HTTP_ twins are dropped: the length is 14,
    // not 99, and each field appears once.
    c = named("body_fields_from_the_cgi_variables",
              withBase({{"REQUEST_METHOD", "POST"},
                        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                        {"CONTENT_LENGTH", "14"},
                        {"HTTP_CONTENT_TYPE", "text/plain"},
                        {"HTTP_CONTENT_LENGTH", "99"}}));
    c.method = "POST";
    c.bodyLength = 14;
    c.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "14"}};
    cases.push_back(c);

    // An empty value counts as no length, and the 5 from HTTP_CONTENT_LENGTH must not step in for
    // it.
    c = named("empty_content_length_is_no_body",
              withBase({{"CONTENT_LENGTH", ""}, {"HTTP_CONTENT_LENGTH", "5"}}));
    c.bodyLength = 0;
    c.headers = {};
    cases.push_back(c);

    // An explicit 0 also means no body but, unlike the empty value, keeps its header field.
    c = named("zero_content_length", withBase({{"CONTENT_LENGTH", "0"}}));
    c.bodyLength = 0;
    c.headers = {{"Content-Length", "0"}};
    cases.push_back(c);

    // The brackets keep the port apart from the colons of the address. The next case has no port
    // and so gets no brackets.
    c = named("ipv6_client", withBase({{"REMOTE_ADDR", "2001:db8::1"}}));
    c.remote = "[2001:db8::1]:5012";
    cases.push_back(c);

    c = named("client_without_port",
              {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/"}, {"REMOTE_ADDR", "2001:db8::1"}});
    c.remote = "2001:db8::1";
    cases.push_back(c);

    c = named("https_on", withBase({{"HTTPS", "on"}}));
    c.tls = true;
    cases.push_back(c);

    // The value counts, not just the presence of the variable.
    c = named("https_off", withBase({{"HTTPS", "off"}}));
    c.tls = false;
    cases.push_back(c);

    c = named("other_protocol_kept", withBase({{"SERVER_PROTOCOL", "HTTP/2.0"}}));
    c.version = "HTTP/2.0";
    cases.push_back(c);

    // A raw "#" in REQUEST_URI is refused even behind the query, while hash_in_the_cgi_pieces
    // accepts one because those pieces arrive decoded. 9223372036854775808 is 2^63, one more than
    // a signed 64-bit length can hold.
    for (const auto& [name, variables, refusal] :
         std::vector<std::tuple<std::string, Variables, std::string>>{
             {"no_method", {{"REQUEST_URI", "/"}}, "missing REQUEST_METHOD"},
             {"no_target", {{"REQUEST_METHOD", "GET"}}, "invalid REQUEST_URI"},
             {"asterisk_target", withBase({{"REQUEST_URI", "*"}}), "invalid REQUEST_URI"},
             {"relative_target", withBase({{"REQUEST_URI", "kelvra"}}), "invalid REQUEST_URI"},
             {"bad_escape", withBase({{"REQUEST_URI", "/a%zz"}}), "invalid URL escape"},
             {"fragment",
              withBase({{"REQUEST_URI", "/static/a.txt#/../../kelvra/workflow/6"}}),
              "invalid REQUEST_URI"},
             {"fragment_after_query",
              withBase({{"REQUEST_URI", "/a?x=1#y"}, {"QUERY_STRING", "x=1"}}),
              "invalid REQUEST_URI"},
             {"length_with_sign", withBase({{"CONTENT_LENGTH", "+5"}}), "invalid CONTENT_LENGTH"},
             {"length_past_int64",
              withBase({{"CONTENT_LENGTH", "9223372036854775808"}}),
              "invalid CONTENT_LENGTH"}}) {
        c = named(name, variables);
        c.refusal = refusal;
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table,
                         RequestFromParams,
                         testing::ValuesIn(mappingCases()),
                         [](const auto& info) { return info.param.name; });

// The second pair announces a name of five bytes with three left. The good pair before it does not
// rescue the stream.
TEST(RequestFromParams, PairsThatDoNotParseAreNoRequest) {
    std::string broken = stream({{"REQUEST_METHOD", "GET"}});
    broken += std::string("\5\1ABC", 5);
    http::Request request;
    EXPECT_FALSE(fcgi::requestFromParams(broken, "", request).parsed);
}

// 2^63 - 1, the last value accepted; length_past_int64 in the table is one more.
TEST(RequestFromParams, LargestLengthIsTaken) {
    http::Request request;
    const auto result = fcgi::requestFromParams(
        stream(withBase({{"CONTENT_LENGTH", "9223372036854775807"}})), "", request);
    EXPECT_EQ(result.refusal, "");
    EXPECT_EQ(request.contentLength, 9223372036854775807ull);
}

}  // namespace
