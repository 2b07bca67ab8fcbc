/*
 * Renders complete HTML error pages ahead of time and answers requests with them. Registration
 * builds a page and its head lines into the slot of its status code; the built-in texts fill only
 * slots still empty. Answering looks up the code, falls back to 503 and then 500, and either sends
 * the stored page by reference or appends it to what the handler already wrote. Registration has
 * to be finished before answers begin, because replacing a page frees the string that earlier
 * answers may still point to.
 */
#include "errors/error_pages.hpp"

#include "base/decimal.hpp"
#include "base/html_escape.hpp"
#include "http/status.hpp"

#include <optional>
#include <stdexcept>

namespace errors {

namespace {

// Each page's title is its code's reason phrase.
struct DefaultPage {
    // Must be three digits from 100 up, or registerDefaults throws through statusOf.
    std::string_view code;
    // Goes into the page unescaped, so it may hold markup and any literal special character must
    // already be written as HTML.
    std::string_view fragment;
};

constexpr DefaultPage kDefaultPages[] = {
    {"401",
     "<br>The page you have requested can't be authorized.<br>Perhaps you are here "
     "because:<br><br><ul><br>The credentials you supplied are incorrect<br>There are errors in "
     "the website address</ul>"},
    {"402",
     "<br>The page you have requested Payment Required.<br>Perhaps you are here "
     "because:<br><br><ul><br>The credentials you supplied are incorrect<br>There are errors in "
     "the website address</ul>"},
    {"403",
     "<br>The page you have requested is forbidden.<br>Perhaps you are here "
     "because:<br><br><ul><br>Your address may be blocked<br>The site may be disabled<br>You "
     "need to log in</ul>"},
    {"404",
     "<br>The page you have requested has flown the coop.<br>Perhaps you are here "
     "because:<br><br><ul><br>The page has moved<br>The page no longer exists<br>You were "
     "looking for your puppy and got lost<br>You like 404 pages</ul>"},
    {"405",
     "<br>The method you have requested Not Allowed.<br>Perhaps you are here "
     "because:<br><br><ul><br>The method specified in the Request-Line is not allowed for the "
     "resource identified by the Request-URI<br>The response MUST include an Allow header "
     "containing a list of valid methods for the requested resource.</ul>"},
    {"413",
     "<br>The page you have requested is unavailable.\n"
     "\t\t <br>Perhaps you are here because:<br><br>\n"
     "\t\t <ul>\n"
     "\t\t\t<br>The request entity is larger than limits defined by server.\n"
     "\t\t\t<br>Please change the request entity and try again.\n"
     "\t\t </ul>\n"
     "\t\t"},
    {"417",
     "<br>The page you have requested is forbidden.<br>Perhaps you are here "
     "because:<br><br><ul><br>expected XSRF not found</ul>"},
    {"422",
     "<br>The page you have requested is forbidden.<br>Perhaps you are here "
     "because:<br><br><ul><br>'_xsrf' argument missing from POST</ul>"},
    {"500",
     "<br>The page you have requested is down right now.<br><br><ul><br>Please try again later "
     "and report the error to the website administrator<br></ul>"},
    {"501",
     "<br>The page you have requested is Not Implemented.<br><br><ul><br>Please try again later "
     "and report the error to the website administrator<br></ul>"},
    {"502",
     "<br>The page you have requested is down right now.<br><br><ul><br>The server, while "
     "acting as a gateway or proxy, received an invalid response from the upstream server it "
     "accessed in attempting to fulfill the request.<br>Please try again later and report the "
     "error to the website administrator<br></ul>"},
    {"503",
     "<br>The page you have requested is unavailable.<br>Perhaps you are here "
     "because:<br><br><ul><br><br>The page is overloaded<br>Please try again later.</ul>"},
    {"504",
     "<br>The page you have requested is unavailable<br>Perhaps you are here "
     "because:<br><br><ul><br><br>The server, while acting as a gateway or proxy, did not "
     "receive a timely response from the upstream server specified by the URI.<br>Please try "
     "again later.</ul>"},
};

// Stops right after the opening title tag: buildPage puts the escaped title next, with nothing in
// between.
constexpr std::string_view kPageHead =
    "\n<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
    "<title>";

// Closes the title element and stops inside the h1, where the second copy of the title goes.
constexpr std::string_view kPageStyle =
    "</title>\n"
    "<style>\n"
    "html, body { margin: 0; padding: 0; }\n"
    "body { background: #EFEFEF; color: #333333;"
    " font: 15px/1.6 \"Helvetica Neue\", Helvetica, Arial, sans-serif; }\n"
    ".box { width: 600px; margin: 40px auto 0; background: #FFFFFF; border-radius: 4px;"
    " overflow: hidden; box-shadow: 0 3px 14px rgba(0, 0, 0, 0.2); }\n"
    ".bar { background: #24B2EB; padding: 16px 28px; }\n"
    ".bar h1 { margin: 0; color: #FFFFFF; font-size: 28px; font-weight: 600;"
    " letter-spacing: 0.5px; }\n"
    "#content { padding: 10px 28px 26px; text-align: center; }\n"
    "#content ul { display: inline-block; margin: 6px 0 0; padding: 0; text-align: left; }\n"
    ".home { display: inline-block; margin-top: 24px; padding: 10px 32px; border-radius: 22px;"
    " background: #24B2EB; color: #FFFFFF; font-weight: 600; text-decoration: none; }\n"
    ".home:hover, .home:focus { background: #1C9DD0; }\n"
    ".powered { display: inline-block; margin-top: 16px; color: #999999; font-size: 12px; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"box\">\n"
    "<div class=\"bar\"><h1>";

constexpr std::string_view kPageContent =
    "</h1></div>\n"
    "<div id=\"content\">\n";

// The version macro has to expand to a string literal, since it is joined with its neighbours at
// compile time.
constexpr std::string_view kPageFoot =
    "\n<a class=\"home\" href=\"/\" title=\"Home\">Go Home</a><br>\n"
    "<span class=\"powered\">Powered by kelvra-web " KELVRA_VERSION
    "</span>\n"
    "</div>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

// Carries its own line end so that add can append the Content-Length line directly. The type must
// stay the same as in kHtmlType, which answer uses when these lines do not apply.
constexpr std::string_view kHtmlTypeLine = "Content-Type: text/html; charset=utf-8\r\n";

// 1xx, 204 and 304 answers carry no body and no length.
bool mayHaveBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

int statusOf(std::string_view code) {
    // The length test refuses "0404", whose value alone would pass, and the lower bound refuses
    // "099". What remains is 100 to 999, exactly the range of the table's slots.
    const std::optional<uint64_t> status = base::parseDecimal(code);
    if (!status || code.size() != 3 || *status < 100) {
        throw std::invalid_argument("error page code is not a status code: " + std::string(code));
    }
    return int(*status);
}

std::string buildPage(std::string_view title, std::string_view fragment) {
    std::string page;
    // The title counts twice because it is inserted twice. The 32 spare bytes leave room for some
    // escapes; a title that needs more only makes the string grow.
    page.reserve(kPageHead.size() + kPageStyle.size() + kPageContent.size() + kPageFoot.size() +
                 2 * title.size() + fragment.size() + 32);
    page += kPageHead;
    base::appendHtmlEscaped(page, title);
    page += kPageStyle;
    base::appendHtmlEscaped(page, title);
    page += kPageContent;
    page += fragment;
    page += kPageFoot;
    return page;
}

}  // namespace

void ErrorPages::add(std::string_view code, std::string_view title, std::string_view fragment) {
    // Throws before the table is touched, so a bad code leaves the registered pages as they were.
    const int status = statusOf(code);
    // Slots start at code 100: "404" lands at index 304.
    Page& page = pages_[size_t(status - kFirstCode)];
    page.status = status;
    page.html = std::make_unique<const std::string>(buildPage(title, fragment));
    // Counts the bytes of the finished page, so these lines hold only for an answer whose body is
    // that page and nothing else.
    page.fields = std::string(kHtmlTypeLine) +
                  "Content-Length: " + std::to_string(page.html->size()) + "\r\n";
}

const ErrorPages::Page* ErrorPages::find(std::string_view code) const {
    // Unlike statusOf, a malformed code is no exception here but simply a code without a page,
    // which lets answer go on to its fallbacks.
    if (code.size() != 3) return nullptr;
    int status = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return nullptr;
        status = status * 10 + (c - '0');
    }
    // "099" reads as 99; without this test the subtraction would go negative and turn into a huge
    // index. The upper end needs no test, as three digits reach at most 999, the last slot.
    if (status < kFirstCode) return nullptr;
    const Page& page = pages_[size_t(status - kFirstCode)];
    return page.html ? &page : nullptr;
}

void ErrorPages::registerDefaults() {
    for (const auto& page : kDefaultPages) {
        // Pages added beforehand are kept, and a second call changes nothing.
        if (!has(page.code)) add(page.code, http::reasonPhrase(statusOf(page.code)), page.fragment);
    }
}

int ErrorPages::answer(std::string_view code, http::Context& ctx) const {
    // With only the defaults registered, "418" has no page and is answered with the page and
    // status of 503.
    const Page* found = find(code);
    if (!found) found = find("503");
    if (!found) found = find("500");
    if (!found) {
        // Nothing registered at all: the status alone still tells the client what happened.
        ctx.response.writeHeader(500);
        return 500;
    }
    const Page& page = *found;
    http::Response& response = ctx.response;
    response.writeHeader(page.status);
    // A body can sit in any of three places: text written so far, a shared string or a file.
    const bool nothingWritten = response.body.empty() && !response.sharedBody && !response.file;
    // Tests the response's own status, which may have been written earlier and differ from the
    // page's: after a 204 no Content-Length of the page may be announced.
    if (nothingWritten && !response.headers.has("Content-Type") &&
        !response.headers.has("Content-Length") && mayHaveBody(response.status)) {
        // The page alone, with its head lines as rendered when it was registered.
        response.renderedFields = page.fields;
        response.renderedLength = true;
    } else {
        // Lines rendered with what the handler wrote describe that alone, not the page after it.
        response.renderedFields = {};
        response.renderedLength = false;
        // Built once, on the first answer that comes this way, and shared by all later ones.
        static const http::RenderedField kHtmlType("Content-Type", "text/html; charset=utf-8");
        response.headers.set(kHtmlType);
    }
    // Decided apart from the header branch: a handler that set a Content-Type but wrote no body
    // takes the second branch above and still gets the shared page here.
    if (nothingWritten) {
        // An alias of no owner: answers on every thread send the same page without sharing a
        // count that each of them would change.
        response.sendShared(
            std::shared_ptr<const std::string>(std::shared_ptr<void>(), page.html.get()),
            *page.html);
    } else {
        // Whatever the failed handler already wrote stays in front of the page.
        response.write(*page.html);
    }
    // The status of the page, not of the response: if 200 was already written and the 404 page is
    // appended, the caller gets 404.
    return page.status;
}

}  // namespace errors
