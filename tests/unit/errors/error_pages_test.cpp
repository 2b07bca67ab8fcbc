/*
 * Exercises errors::ErrorPages, which turns a code given as text into an HTML answer on an
 * http::Context. A test fills the page table with registerDefaults() or add(), may let a simulated
 * handler touch the response first, then calls answer() and reads back status, fields and body.
 * The parameterised suites cover the default pages and what an earlier handler can leave behind;
 * the plain tests cover fallbacks, a response already begun and the rules of registration. Tables
 * and contexts are built anew in the tests, so no state passes between them.
 */
#include "errors/error_pages.hpp"

#include "answer_field.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The text may sit in a shared buffer, seen through sharedSlice, or in the response's own body.
// Reading body alone would miss a page that was attached as shared.
std::string bodyOf(const http::Response& response) {
    if (response.sharedBody) return std::string(response.sharedSlice);
    return response.body;
}

// code is what the test passes to answer(); status is expected both as its return value and in the
// response. title and fragment are compared as raw HTML, so they must be written exactly as the
// page prints them.
struct PageCase {
    std::string name, code;
    int status;
    std::string title, fragment;
};

class DefaultPage : public testing::TestWithParam<PageCase> {};

TEST_P(DefaultPage, AnswersWithItsStatusTitleAndFragment) {
    const PageCase& c = GetParam();
    errors::ErrorPages pages;
    pages.registerDefaults();
    http::Context ctx;

    EXPECT_EQ(pages.answer(c.code, ctx), c.status);

    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_EQ(answerField(ctx.response, "Content-Type"), "text/html; charset=utf-8");
    std::string body = bodyOf(ctx.response);
    // rfind with start 0 can match at position 0 alone, so this is a prefix test. The line break
    // before the doctype belongs to the expected page.
    EXPECT_EQ(body.rfind("\n<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
    EXPECT_NE(body.find("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"),
              std::string::npos);
    EXPECT_NE(body.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_NE(body.find("<h1>" + c.title + "</h1>"), std::string::npos);
    // The fragment must follow the opening div and its line break directly; text put between them
    // fails the case even if the fragment appears further on.
    EXPECT_NE(body.find("<div id=\"content\">\n" + c.fragment), std::string::npos);
    EXPECT_NE(body.find("<a class=\"home\" href=\"/\" title=\"Home\">Go Home</a><br>"),
              std::string::npos);
    EXPECT_NE(body.find("Powered by kelvra-web " KELVRA_VERSION), std::string::npos);
    EXPECT_NE(body.find("</html>"), std::string::npos);
}

// Unlike the fragments in the table below, this one carries line breaks and tabs, and they count
// in the comparison. The chain starts from a std::string because + can't join two literals.
const std::string k413 = std::string("<br>The page you have requested is unavailable.") + "\n" +
                         "\t\t " + "<br>Perhaps you are here because:<br><br>" + "\n" + "\t\t " +
                         "<ul>" + "\n" + "\t\t\t" +
                         "<br>The request entity is larger than limits defined by server." + "\n" +
                         "\t\t\t" + "<br>Please change the request entity and try again." + "\n" +
                         "\t\t " + "</ul>" + "\n" + "\t\t";

// The last argument names the cases after PageCase::name, so names must be unique and made of
// letters, digits and underscores. Nothing compares these rows with what registerDefaults() adds,
// so a new default page needs its own row to be covered.
INSTANTIATE_TEST_SUITE_P(
    Table,
    DefaultPage,
    testing::Values(
        PageCase{"c401",
                 "401",
                 401,
                 "Unauthorized",
                 "<br>The page you have requested can't be authorized.<br>Perhaps you are here "
                 "because:<br><br><ul><br>The credentials you supplied are incorrect<br>There "
                 "are errors in the website address</ul>"},
        PageCase{"c402",
                 "402",
                 402,
                 "Payment Required",
                 "<br>The page you have requested Payment Required.<br>Perhaps you are here "
                 "because:<br><br><ul><br>The credentials you supplied are incorrect<br>There "
                 "are errors in the website address</ul>"},
        PageCase{"c403",
                 "403",
                 403,
                 "Forbidden",
                 "<br>The page you have requested is forbidden.<br>Perhaps you are here "
                 "because:<br><br><ul><br>Your address may be blocked<br>The site may be "
                 "disabled<br>You need to log in</ul>"},
        PageCase{"c404",
                 "404",
                 404,
                 "Not Found",
                 "<br>The page you have requested has flown the coop.<br>Perhaps you are here "
                 "because:<br><br><ul><br>The page has moved<br>The page no longer exists<br>You "
                 "were looking for your puppy and got lost<br>You like 404 pages</ul>"},
        PageCase{"c405",
                 "405",
                 405,
                 "Method Not Allowed",
                 "<br>The method you have requested Not Allowed.<br>Perhaps you are here "
                 "because:<br><br><ul><br>The method specified in the Request-Line is not "
                 "allowed for the resource identified by the Request-URI<br>The response MUST "
                 "include an Allow header containing a list of valid methods for the requested "
                 "resource.</ul>"},
        PageCase{"c413", "413", 413, "Request Entity Too Large", k413},
        PageCase{"c417",
                 "417",
                 417,
                 "Expectation Failed",
                 "<br>The page you have requested is forbidden.<br>Perhaps you are here "
                 "because:<br><br><ul><br>expected XSRF not found</ul>"},
        PageCase{"c422",
                 "422",
                 422,
                 "Unprocessable Entity",
                 "<br>The page you have requested is forbidden.<br>Perhaps you are here "
                 "because:<br><br><ul><br>'_xsrf' argument missing from POST</ul>"},
        PageCase{"c500",
                 "500",
                 500,
                 "Internal Server Error",
                 "<br>The page you have requested is down right now.<br><br><ul><br>Please try "
                 "again later and report the error to the website administrator<br></ul>"},
        PageCase{"c501",
                 "501",
                 501,
                 "Not Implemented",
                 "<br>The page you have requested is Not Implemented.<br><br><ul><br>Please try "
                 "again later and report the error to the website administrator<br></ul>"},
        PageCase{"c502",
                 "502",
                 502,
                 "Bad Gateway",
                 "<br>The page you have requested is down right now.<br><br><ul><br>The server, "
                 "while acting as a gateway or proxy, received an invalid response from the "
                 "upstream server it accessed in attempting to fulfill the request.<br>Please "
                 "try again later and report the error to the website administrator<br></ul>"},
        PageCase{"c503",
                 "503",
                 503,
                 "Service Unavailable",
                 "<br>The page you have requested is unavailable.<br>Perhaps you are here "
                 "because:<br><br><ul><br><br>The page is overloaded<br>Please try again "
                 "later.</ul>"},
        PageCase{"c504",
                 "504",
                 504,
                 "Gateway Timeout",
                 "<br>The page you have requested is unavailable<br>Perhaps you are here "
                 "because:<br><br><ul><br><br>The server, while acting as a gateway or proxy, did "
                 "not receive a timely response from the upstream server specified by the "
                 "URI.<br>Please try again later.</ul>"}),
    [](const auto& info) { return info.param.name; });

// 418 isn't among the default pages. The fallback decides the status along with the page: both the
// return value and the response say 503, not 418.
TEST(ErrorPagesFallback, UnknownCodeGetsThe503Page) {
    errors::ErrorPages pages;
    pages.registerDefaults();
    http::Context ctx;
    EXPECT_EQ(pages.answer("418", ctx), 503);
    EXPECT_EQ(ctx.response.status, 503);
    EXPECT_NE(bodyOf(ctx.response).find("<h1>Service Unavailable</h1>"), std::string::npos);
}

// Filled by hand, the table lacks 503, which pushes the search for 418 one step further, to 500.
// The registered 404 page shows that the fallback goes by code and doesn't take just any page it
// has.
TEST(ErrorPagesFallback, WithoutA503PageThe500PageAnswers) {
    errors::ErrorPages pages;
    pages.add("500", "Internal Server Error", "<p>down</p>");
    pages.add("404", "Not Found", "<p>gone</p>");
    http::Context ctx;
    EXPECT_EQ(pages.answer("418", ctx), 500);
    EXPECT_EQ(ctx.response.status, 500);
    EXPECT_NE(bodyOf(ctx.response).find("<p>down</p>"), std::string::npos);
}

TEST(ErrorPagesFallback, AnEmptyTableStillAnswers500) {
    errors::ErrorPages pages;
    http::Context ctx;
    EXPECT_EQ(pages.answer("404", ctx), 500);
    EXPECT_EQ(ctx.response.status, 500);
}

// Writing text first fixes the status at 200. answer() still returns the 500 of the page it chose,
// so its result names the page used and not the status in the response.
TEST(ErrorPagesAnswer, AStatusAlreadyWrittenStandsAndThePageFollowsTheBody) {
    errors::ErrorPages pages;
    pages.registerDefaults();
    http::Context ctx;
    ctx.response.write("partial ");
    EXPECT_EQ(pages.answer("500", ctx), 500);
    EXPECT_EQ(ctx.response.status, 200);
    std::string body = bodyOf(ctx.response);
    EXPECT_EQ(body.rfind("partial \n<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(body.find("<h1>Internal Server Error</h1>"), std::string::npos);
}

struct BeforeCase {
    std::string name;
    std::function<void(http::Response&)> before;  // what the failed handler did
    int status;
    // The page's length goes with its rendered type; else the protocol gives the body's length
    // where the status allows one.
    bool lengthRendered;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BeforeCase. Without it a failing case would print the raw bytes of the struct.
void PrintTo(const BeforeCase& c, std::ostream* os) {
    *os << c.name;
}

class ErrorPagesAfterAHandler : public testing::TestWithParam<BeforeCase> {};

// Whatever the handler set first, the answer has one Content-Type, the page's, and a rendered
// length only where its status allows a body.
TEST_P(ErrorPagesAfterAHandler, GiveOneTypeAndALengthOnlyWhereTheStatusAllows) {
    errors::ErrorPages pages;
    pages.registerDefaults();
    http::Context ctx;
    GetParam().before(ctx.response);
    pages.answer("404", ctx);
    EXPECT_EQ(ctx.response.status, GetParam().status);
    // Fields can sit in the header list or in lines rendered in advance, so both are gathered
    // here. Comparing with a one-element vector then catches a missing type, a wrong one and a
    // duplicate spread over the two places.
    std::vector<std::string> types;
    for (const auto& f : ctx.response.headers.fields()) {
        if (f.name == "Content-Type") types.push_back(f.value);
    }
    ctx.response.forEachRenderedField([&](std::string_view name, std::string_view value) {
        if (name == "Content-Type") types.emplace_back(value);
    });
    EXPECT_EQ(types, std::vector<std::string>{"text/html; charset=utf-8"});
    EXPECT_EQ(ctx.response.renderedLength, GetParam().lengthRendered);
    EXPECT_EQ(answerField(ctx.response, "Content-Length"),
              GetParam().lengthRendered ? std::to_string(ctx.response.sharedSlice.size()) : "");
}

// A handler that merely fixed 201 still gets the page's rendered length, whereas 304 allows no
// body and gets none. Setting a type leaves the status at 404 but costs the rendered length.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ErrorPagesAfterAHandler,
    testing::Values(
        BeforeCase{"nothing", [](http::Response&) {}, 404, true},
        BeforeCase{"set_a_type",
                   [](http::Response& r) { r.headers.set("Content-Type", "text/plain"); },
                   404,
                   false},
        BeforeCase{"wrote_304", [](http::Response& r) { r.writeHeader(304); }, 304, false},
        BeforeCase{"wrote_201", [](http::Response& r) { r.writeHeader(201); }, 201, true},
        BeforeCase{"wrote_json_with_its_lines_rendered",
                   [](http::Response& r) {
                       // These lines promise two bytes, the size of "{}". Once the page is
                       // appended the body is longer, so keeping them would give a wrong length as
                       // well as a second Content-Type.
                       r.renderedFields =
                           "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n";
                       r.renderedLength = true;
                       r.write("{}");
                   },
                   200,
                   false}),
    [](const auto& info) { return info.param.name; });

// A page added first survives registerDefaults(), which fills codes still free, as the check for
// 503 shows. Special characters in the title are escaped, but the fragment goes in as raw HTML, so
// a caller of add() must pass finished markup.
TEST(ErrorPagesRegistration, DefaultsKeepPagesRegisteredBefore) {
    errors::ErrorPages pages;
    pages.add("404", "Lost <&> \"here\"", "<p>custom</p>");
    pages.registerDefaults();
    http::Context ctx;
    pages.answer("404", ctx);
    std::string body = bodyOf(ctx.response);
    EXPECT_NE(body.find("<title>Lost &lt;&amp;&gt; &#34;here&#34;</title>"), std::string::npos);
    EXPECT_NE(body.find("<p>custom</p>"), std::string::npos);
    EXPECT_EQ(body.find("flown the coop"), std::string::npos);
    EXPECT_TRUE(pages.has("503"));
}

// The code is text, so its type can't rule out a malformed one; add() has to refuse it. The
// samples cover letters, too many digits and an empty code.
TEST(ErrorPagesRegistration, RefusesACodeThatIsNoStatus) {
    errors::ErrorPages pages;
    EXPECT_THROW(pages.add("abc", "x", ""), std::invalid_argument);
    EXPECT_THROW(pages.add("4040", "x", ""), std::invalid_argument);
    EXPECT_THROW(pages.add("", "x", ""), std::invalid_argument);
}

}  // namespace
