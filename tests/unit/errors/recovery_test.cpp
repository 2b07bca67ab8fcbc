/*
 * Checks what errors::recoverFailure makes of a failed handler: which lines it logs, which status
 * it sets and what body it leaves. The fixture holds the settings, logger, pages, context and
 * stack frames; a test adjusts them, calls recover() with the failure text and inspects the
 * response and the captured log. The outcome turns on the run mode, on the two error switches in
 * the settings, on whether the text names an error code, and on any status preset or already
 * written.
 */
#include "errors/recovery.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string bodyOf(const http::Response& response) {
    if (response.sharedBody) return std::string(response.sharedSlice);
    return response.body;
}

class Recovery : public testing::Test {
protected:
    // The target carries a query with markup characters and the address carries a port, so the
    // development page can be checked for escaping the one and dropping the other.
    Recovery() {
        pages.registerDefaults();
        ctx.request.method = "POST";
        ctx.request.target = "/kelvra/workflow?q=<i>&x=1";
        ctx.request.path = "/kelvra/workflow";
        ctx.request.remoteAddr = "192.0.2.7:5000";
    }

    // Returns 0 when the text was handled as a plain failure, or the status of the error page when
    // the text named a code.
    int recover(std::string_view text) {
        return errors::recoverFailure(ctx, settings, logger, pages, text, frames);
    }

    bool loggedContaining(std::string_view text) const {
        for (const auto& line : captured.lines()) {
            if (line.level == logging::Level::critical &&
                line.plain.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    settings::Settings settings;
    logging::Logger logger;
    // Must stay below logger: members are initialised in the order of their declaration, and
    // into() needs a constructed logger.
    LogCapture& captured = LogCapture::into(logger);
    errors::ErrorPages pages;
    http::Context ctx;
    std::vector<std::string> frames{"/src/controllers/workflow.cpp:42", "/src/web/dispatch.cpp:7"};
};

TEST_F(Recovery, InProdLogsCriticalLinesAndAnswers500WithoutBody) {
    EXPECT_EQ(recover("boom"), 0);

    const auto logged = captured.lines();
    // Two lines describe the request and the error, and one follows for each of the two frames,
    // which makes four. The ASSERT stops the test before the indexing below could run past the
    // end.
    ASSERT_EQ(logged.size(), 4u);
    for (const auto& line : logged) EXPECT_EQ(line.level, logging::Level::critical);
    EXPECT_NE(logged[0].plain.message.find("the request url is  /kelvra/workflow"),
              std::string::npos);
    EXPECT_NE(logged[1].plain.message.find("Handler crashed with error boom"), std::string::npos);
    EXPECT_NE(logged[2].plain.message.find("/src/controllers/workflow.cpp:42"), std::string::npos);
    EXPECT_NE(logged[3].plain.message.find("/src/web/dispatch.cpp:7"), std::string::npos);
    EXPECT_EQ(ctx.response.status, 500);
    EXPECT_EQ(bodyOf(ctx.response), "");
    EXPECT_FALSE(ctx.response.headers.has("Content-Type"));
}

// Values from the request, the settings, the failure text and the frames appear escaped in the
// page, while the log keeps the failure text as it came. The URL shown is the target with its
// query, not the bare path.
TEST_F(Recovery, InDevRendersTheDevelopmentPageWithEscapedValues) {
    settings.RunMode = "dev";
    settings.AppName = "kelvra&co";
    frames.push_back("<frame>");
    EXPECT_EQ(recover("<script>alert(1)</script>"), 0);

    EXPECT_EQ(ctx.response.status, 500);
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), "text/html; charset=utf-8");
    std::string body = bodyOf(ctx.response);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    EXPECT_NE(body.find("<h2>kelvra&amp;co:&lt;script&gt;alert(1)&lt;/script&gt;</h2>"),
              std::string::npos);
    EXPECT_NE(body.find("Request Method: </td><td>POST</td>"), std::string::npos);
    EXPECT_NE(body.find("Request URL: </td><td>/kelvra/workflow?q=&lt;i&gt;&amp;x=1</td>"),
              std::string::npos);
    EXPECT_NE(body.find("RemoteAddr: </td><td>192.0.2.7</td>"), std::string::npos);
    EXPECT_NE(body.find("<strong>Stack</strong>"), std::string::npos);
    EXPECT_NE(
        body.find("<pre>/src/controllers/workflow.cpp:42\n/src/web/dispatch.cpp:7\n&lt;frame&gt;"
                  "\n</pre>"),
        std::string::npos);
    EXPECT_NE(body.find("kelvra-web " KELVRA_VERSION), std::string::npos);
    EXPECT_NE(body.find("built with " KELVRA_COMPILER), std::string::npos);
    EXPECT_TRUE(loggedContaining("Handler crashed with error <script>alert(1)</script>"));
}

// An answer whose lines were rendered with its text, then a failure: the page's type is the only
// one, and the length is left to the whole body.
TEST_F(Recovery, InDevTheRenderedLinesOfWhatWasWrittenGo) {
    settings.RunMode = "dev";
    ctx.response.renderedFields =
        "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n";
    ctx.response.renderedLength = true;
    ctx.response.write("{}");
    recover("boom");
    EXPECT_TRUE(ctx.response.renderedFields.empty());
    EXPECT_FALSE(ctx.response.renderedLength);
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(bodyOf(ctx.response).starts_with("{}"));
}

TEST_F(Recovery, InDevWithoutErrorsRenderTheBodyStaysEmpty) {
    settings.RunMode = "dev";
    settings.EnableErrorsRender = false;
    recover("boom");
    EXPECT_EQ(ctx.response.status, 500);
    EXPECT_EQ(bodyOf(ctx.response), "");
}

TEST_F(Recovery, AFailureNamingACodeGetsThatErrorPageAndNoLogLines) {
    EXPECT_EQ(recover("404"), 404);
    EXPECT_TRUE(captured.lines().empty());
    EXPECT_EQ(ctx.response.status, 404);
    EXPECT_NE(bodyOf(ctx.response).find("<h1>Not Found</h1>"), std::string::npos);
}

// The same text "404" that selects a page in the test above is logged here and answered with 500,
// because the switch turns off the reading of codes.
TEST_F(Recovery, WithErrorsShowOffACodeIsJustAFailure) {
    settings.EnableErrorsShow = false;
    EXPECT_EQ(recover("404"), 0);
    EXPECT_TRUE(loggedContaining("Handler crashed with error 404"));
    EXPECT_EQ(ctx.response.status, 500);
}

// The preset replaces the usual 500 even though no page is rendered.
TEST_F(Recovery, APresetStatusIsAnswered) {
    settings.EnableErrorsShow = false;
    ctx.response.presetStatus = 422;
    recover("422");
    EXPECT_EQ(ctx.response.status, 422);
    EXPECT_EQ(bodyOf(ctx.response), "");
}

TEST_F(Recovery, APresetXsrfStatusWithErrorsShowGetsItsPage) {
    ctx.response.presetStatus = 422;
    EXPECT_EQ(recover("422"), 422);
    EXPECT_EQ(ctx.response.status, 422);
    EXPECT_NE(bodyOf(ctx.response).find("'_xsrf' argument missing from POST"), std::string::npos);
}

// Recovery can't take back a status once it is written, so 201 stays in place of 500.
TEST_F(Recovery, AStatusWrittenBeforeTheFailureStands) {
    ctx.response.writeHeader(201);
    recover("boom");
    EXPECT_EQ(ctx.response.status, 201);
}

}  // namespace
