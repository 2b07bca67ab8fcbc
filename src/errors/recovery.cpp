/*
 * Turns a failed request into an answer. recoverFailure tries a registered error page first;
 * failing that, it logs the failure, writes a status and, in dev mode with rendering on, sends the
 * HTML that developmentErrorPage builds. That page is joined from two constant fragments with
 * escaped values between them, so the fragments and the code that joins them must change together.
 * Nothing is kept between calls.
 */
#include "errors/recovery.hpp"

#include "base/html_escape.hpp"
#include "logging/request_log.hpp"

namespace errors {

namespace {

#define KELVRA_STRINGIFY_VALUE(x) #x
// The extra step lets the argument expand before # turns it into text: for a macro defined as 7
// this gives "7", while KELVRA_STRINGIFY_VALUE alone would give the macro's name.
#define KELVRA_STRINGIFY(x) KELVRA_STRINGIFY_VALUE(x)

#if defined(_LIBCPP_VERSION)
// The library's own headers define the macros tested here, so this choice has to stay below the
// includes.
constexpr std::string_view kCppLibrary = "libc++ " KELVRA_STRINGIFY(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
constexpr std::string_view kCppLibrary = "libstdc++ " KELVRA_STRINGIFY(__GLIBCXX__);
#else
constexpr std::string_view kCppLibrary = "an unknown C++ library";
#endif

// Ends inside an open h2, which developmentErrorPage fills with the application name and failure
// text and then closes.
constexpr std::string_view kPageTop =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
    "<title>kelvra-web application error</title>\n"
    "<style>\n"
    "html, body { margin: 0; padding: 0; }\n"
    "body { background: #FFFFFF; color: #000000;"
    " font: 14px/1.5 \"Helvetica Neue\", Helvetica, Arial, sans-serif; }\n"
    "#header { background: #ffd; border-bottom: 1px solid #A31515; padding: 12px 20px; }\n"
    "#header h2 { margin: 0; color: #A31515; font-size: 20px; font-weight: 600; }\n"
    "#content { padding: 12px 20px; }\n"
    "table { border-collapse: collapse; margin-bottom: 14px; }\n"
    "td { padding: 2px 8px 2px 0; vertical-align: top; }\n"
    "td.label { color: #777777; text-align: right; white-space: nowrap; }\n"
    "pre { margin: 6px 0 0; padding: 10px; background: #F6F6F6; border: 1px solid #DDDDDD;"
    " overflow: auto; font: 12px/1.45 Menlo, Consolas, monospace; }\n"
    "#footer { margin: 16px 20px; color: green; font-size: 11px; }\n"
    "#footer p { margin: 2px 0; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div id=\"header\"><h2>";

// Starts by closing the pre that holds the stack and ends inside an open p, which
// developmentErrorPage completes with the compiler and library names.
constexpr std::string_view kPageFoot =
    "</pre>\n"
    "</div>\n"
    "<div id=\"footer\">\n"
    "<p>kelvra-web " KELVRA_VERSION
    "</p>\n"
    "<p>";

// Escapes both texts itself, so callers pass them raw; a value escaped beforehand would show its
// entities as text.
void appendRow(std::string& page, std::string_view label, std::string_view value) {
    page += "<tr><td class=\"label\">";
    base::appendHtmlEscaped(page, label);
    page += "</td><td>";
    base::appendHtmlEscaped(page, value);
    page += "</td></tr>\n";
}

}  // namespace

std::string developmentErrorPage(const http::Context& ctx,
                                 const settings::Settings& settings,
                                 std::string_view failureText,
                                 std::string_view stackText) {
    const http::Request& request = ctx.request;
    std::string page;
    // An estimate that saves regrowth: 1024 stands for the labels and short values, and a long URL
    // or much escaping just makes the string grow.
    page.reserve(kPageTop.size() + kPageFoot.size() + stackText.size() + 1024);
    page += kPageTop;
    base::appendHtmlEscaped(page, settings.AppName);
    page += ":";
    base::appendHtmlEscaped(page, failureText);
    page += "</h2></div>\n<div id=\"content\">\n<table>\n";
    appendRow(page, "Request Method: ", request.method);
    appendRow(page, "Request URL: ", request.target);
    appendRow(page,
              "RemoteAddr: ",
              logging::clientAddress(request.headers.get("X-Forwarded-For"), request.remoteAddr));
    page += "</table>\n<div><strong>Stack</strong>\n<pre>";
    base::appendHtmlEscaped(page, stackText);
    page += kPageFoot;
    base::appendHtmlEscaped(page, "built with " KELVRA_COMPILER ", ");
    base::appendHtmlEscaped(page, kCppLibrary);
    page += "</p>\n</div>\n</body>\n</html>\n";
    return page;
}

int recoverFailure(http::Context& ctx,
                   const settings::Settings& settings,
                   logging::Logger& logger,
                   const ErrorPages& pages,
                   std::string_view failureText,
                   const std::vector<std::string>& frames) {
    // Returns before any logging, so a failure answered by an error page leaves no critical lines
    // from here.
    if (settings.EnableErrorsShow && pages.has(failureText)) return pages.answer(failureText, ctx);

    logger.critical("the request url is ", {ctx.request.path});
    logger.critical("Handler crashed with error", {failureText});
    for (const std::string& frame : frames) logger.critical(frame);

    http::Response& response = ctx.response;
    // Zero means that no status was preset. checkXsrf presets 417 for a wrong token, so without an
    // error page for it the answer carries 417 and not 500.
    response.writeHeader(response.presetStatus != 0 ? response.presetStatus : 500);
    // Both settings must be on, because the body shows the stack to the client; otherwise the
    // frames go to the log alone.
    if (settings.devMode() && settings.EnableErrorsRender) {
        std::string stackText;
        for (const std::string& frame : frames) {
            stackText += frame;
            stackText += '\n';
        }
        // Lines rendered with what the handler wrote describe that alone, not the page after it.
        response.renderedFields = {};
        response.renderedLength = false;
        response.headers.set("Content-Type", "text/html; charset=utf-8");
        response.write(developmentErrorPage(ctx, settings, failureText, stackText));
    }
    return 0;
}

}  // namespace errors
