/*
 * Checks how routing::respondJson turns the "json" entry of a context into an HTTP answer: the
 * body's layout, the head fields, compression and failure. A table of RespondCase rows drives two
 * parameterised tests, one rendering the value per request and one answering from a RenderedJson
 * built beforehand. In both, prepare fills the settings and the context from the row, respondJson
 * answers, and expectAnswer compares the head and the decoded body with the row. Single tests
 * after the table cover a status written earlier and a value that cannot be encoded.
 */
#include "routing/json_responder.hpp"

#include "http/compress.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <libdeflate.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;

// Unpacks a "deflate" body, which must be in the zlib format: a raw deflate stream would not
// decode here and the test would fail.
std::string inflateZlib(const std::string& stream) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // The output must fit in these 64 KiB; a longer result makes the decompressor report an error
    // instead of growing the buffer.
    std::string out(1 << 16, '\0');
    size_t n = 0;
    libdeflate_result r =
        libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &n);
    libdeflate_free_decompressor(d);
    // EXPECT, not ASSERT, because ASSERT macros return without a value and so compile only in void
    // functions.
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    out.resize(n);
    return out;
}

const json::value kVersion = json::object{{"version", "1"}};
// 15 bytes long; the table and the Content-Length check below rely on that length.
const std::string kCompact = R"({"version":"1"})";
// 20 bytes long, exactly the default minLength of RespondCase, so adding to or shortening this
// text changes which rows are compressed.
const std::string kIndented = "{\n  \"version\": \"1\"\n}";

// One row of the table: the inputs of a request, then the wanted answer. The defaults describe a
// plain GET in "prod" with compression off, so a row names just what differs. Designated
// initialisers must follow the order of the members, so moving a member here can break the rows.
struct RespondCase {
    std::string name{};
    std::string runMode = "prod";
    // An empty optional means that the action left no "json" entry at all, which differs from an
    // entry holding null.
    std::optional<json::value> data = kVersion;
    std::string method = "GET";
    bool enableGzip = false;
    std::string acceptEncoding{};
    // Sits between the two layouts: the indented body (20 bytes) reaches it, the compact one (15
    // bytes) does not.
    int64_t minLength = 20;
    std::vector<std::string> methods{"GET"};
    std::string wantBody{};  // after decoding
    std::string wantEncoding{};
    bool wantVary = false;  // Vary: Accept-Encoding, for an answer that could be compressed
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RespondCase; failures then show the row's name.
void PrintTo(const RespondCase& c, std::ostream* os) {
    *os << c.name;
}

class RespondJson : public testing::TestWithParam<RespondCase> {};

// The context of a case, before the JSON responder answers; with `presetType`, the action
// set a Content-Type of its own before, which the answer replaces.
void prepare(http::Context& ctx,
             settings::Settings& settings,
             const RespondCase& c,
             bool presetType = true) {
    settings.RunMode = c.runMode;
    settings.compression.minLength = c.minLength;
    settings.compression.methods = c.methods;
    ctx.request.method = c.method;
    if (!c.acceptEncoding.empty()) ctx.request.headers.add("Accept-Encoding", c.acceptEncoding);
    ctx.enableGzip = c.enableGzip;
    if (presetType) ctx.response.headers.set("Content-Type", "text/html");
    // Without data the key stays unset, so that the responder itself has to produce "null".
    if (c.data) ctx.data["json"] = *c.data;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The answer's fields as its head carries them: those set, then the lines rendered beforehand.
Fields headFields(const http::Response& res) {
    Fields fields;
    for (const auto& f : res.headers.fields()) fields.emplace_back(f.name, f.value);
    // The callback hands out views; emplace_back copies them into strings, so the list does not
    // depend on the response afterwards.
    res.forEachRenderedField(
        [&](std::string_view name, std::string_view value) { fields.emplace_back(name, value); });
    return fields;
}

// Returns the first match, comparing names with exact case. An absent field and an empty one both
// give "", so it cannot tell them apart or reveal a duplicate; the field count in expectAnswer
// does that.
std::string valueOf(const Fields& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n == name) return v;
    }
    return "";
}

void expectAnswer(const http::Response& res, const RespondCase& c) {
    EXPECT_EQ(res.status, 200);
    const Fields fields = headFields(res);
    EXPECT_EQ(valueOf(fields, "Content-Type"), "application/json; charset=utf-8");
    // Content-Type and Content-Length make 2, and Content-Encoding and Vary add one each when
    // wanted: a gzip row has 4, identity_first_plain has 3. A preset Content-Type that was kept
    // beside the new one would raise the count.
    EXPECT_EQ(fields.size(), 2u + !c.wantEncoding.empty() + c.wantVary);
    EXPECT_EQ(valueOf(fields, "Vary"), c.wantVary ? "Accept-Encoding" : "");
    // Measured on the body as sent, before decoding, so for a compressed answer it is the
    // compressed size.
    EXPECT_EQ(valueOf(fields, "Content-Length"), std::to_string(res.body.size()));
    EXPECT_EQ(valueOf(fields, "Content-Encoding"), c.wantEncoding);
    std::string body = res.body;
    if (c.wantEncoding == "gzip") {
        bool tooLarge = false;
        // The fallback text matches no wanted body, so a stream that cannot be unpacked fails the
        // comparison below.
        body = http::gunzip(res.body, 1 << 16, tooLarge).value_or("not gzip");
    } else if (c.wantEncoding == "deflate") {
        body = inflateZlib(res.body);
    }
    EXPECT_EQ(body, c.wantBody);
}

TEST_P(RespondJson, Answers) {
    settings::Settings settings;
    http::Context ctx;
    prepare(ctx, settings, GetParam());
    ASSERT_TRUE(routing::respondJson(ctx, settings));
    expectAnswer(ctx.response, GetParam());
}

// A value rendered once is answered as the same value rendered per request, whether the
// action set a field before or not (then the head lines, too, are the ones rendered once).
TEST_P(RespondJson, RenderedOnceAnswersTheSame) {
    // Built once and used for both contexts, which also shows that answering does not use it up. A
    // row without data becomes null here, since a RenderedJson needs a value.
    const routing::RenderedJson rendered(GetParam().data.value_or(nullptr));
    for (const bool presetType : {true, false}) {
        SCOPED_TRACE(presetType ? "a type set before" : "no field set before");
        settings::Settings settings;
        http::Context ctx;
        prepare(ctx, settings, GetParam(), presetType);
        ASSERT_TRUE(routing::respondJson(ctx, settings, rendered));
        expectAnswer(ctx.response, GetParam());
    }
}

// Vary is wanted where the switch is on, the method is listed and the body reaches minLength, even
// if this client gets it plain, as in identity_first_plain. A body of 15 bytes against 20 gets
// neither field, but against 15 it is compressed, so the limit is inclusive. The row names become
// test names: they must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RespondJson,
    testing::Values(
        RespondCase{.name = "prod_compact", .wantBody = kCompact},
        RespondCase{.name = "dev_indented", .runMode = "dev", .wantBody = kIndented},
        RespondCase{.name = "test_indented", .runMode = "test", .wantBody = kIndented},
        RespondCase{.name = "capitalised_prod_indented", .runMode = "Prod", .wantBody = kIndented},
        RespondCase{.name = "absent_is_null", .data = std::nullopt, .wantBody = "null"},
        RespondCase{.name = "gzip_at_min_length",
                    .runMode = "dev",
                    .enableGzip = true,
                    .acceptEncoding = "gzip",
                    .wantBody = kIndented,
                    .wantEncoding = "gzip",
                    .wantVary = true},
        RespondCase{.name = "below_min_length_plain",
                    .enableGzip = true,
                    .acceptEncoding = "gzip",
                    .wantBody = kCompact},
        RespondCase{.name = "exactly_min_length_compressed",
                    .enableGzip = true,
                    .acceptEncoding = "gzip",
                    .minLength = 15,
                    .wantBody = kCompact,
                    .wantEncoding = "gzip",
                    .wantVary = true},
        RespondCase{.name = "null_never_under_default_min",
                    .data = std::nullopt,
                    .enableGzip = true,
                    .acceptEncoding = "gzip",
                    .wantBody = "null"},
        RespondCase{.name = "switch_off_plain",
                    .runMode = "dev",
                    .acceptEncoding = "gzip",
                    .wantBody = kIndented},
        RespondCase{.name = "deflate_is_zlib",
                    .runMode = "dev",
                    .enableGzip = true,
                    .acceptEncoding = "deflate",
                    .wantBody = kIndented,
                    .wantEncoding = "deflate",
                    .wantVary = true},
        RespondCase{.name = "identity_first_plain",
                    .runMode = "dev",
                    .enableGzip = true,
                    .acceptEncoding = "identity, gzip",
                    .wantBody = kIndented,
                    .wantVary = true},
        // A cache in front must not hand a compressed copy to a client that sent none.
        RespondCase{.name = "no_accept_encoding_still_varies",
                    .runMode = "dev",
                    .enableGzip = true,
                    .wantBody = kIndented,
                    .wantVary = true},
        RespondCase{.name = "post_not_compressed_by_default",
                    .method = "POST",
                    .enableGzip = true,
                    .acceptEncoding = "gzip",
                    .minLength = 0,
                    .wantBody = kCompact},
        RespondCase{.name = "post_compressed_when_included",
                    .method = "POST",
                    .enableGzip = true,
                    .acceptEncoding = "gzip",
                    .minLength = 0,
                    .methods = {"GET", "POST"},
                    .wantBody = kCompact,
                    .wantEncoding = "gzip",
                    .wantVary = true}),
    [](const auto& info) { return info.param.name; });

TEST(RespondJsonStatus, AStatusWrittenEarlierStands) {
    http::Context ctx;
    ctx.response.writeHeader(201);
    ctx.data["json"] = kVersion;
    ASSERT_TRUE(routing::respondJson(ctx, settings::Settings{}));
    EXPECT_EQ(ctx.response.status, 201);
    EXPECT_EQ(ctx.response.body, kCompact);
}

TEST(RespondJsonStatus, RenderedOnceKeepsAStatusWrittenEarlier) {
    const routing::RenderedJson rendered(kVersion);
    http::Context ctx;
    ctx.response.writeHeader(201);
    ASSERT_TRUE(routing::respondJson(ctx, settings::Settings{}, rendered));
    EXPECT_EQ(ctx.response.status, 201);
    // No "json" entry was set, so the 15 bytes can come only from the rendered value; null would
    // give 4.
    EXPECT_EQ(valueOf(headFields(ctx.response), "Content-Length"), "15");
}

TEST(RespondJsonFailure, UnencodableValueAnswers500InPlainText) {
    settings::Settings settings;
    // With no minimum length, gzip accepted and the switch on, a normal answer would be
    // compressed; the error must still go out without Content-Encoding.
    settings.compression.minLength = 0;
    http::Context ctx;
    ctx.request.method = "GET";
    ctx.request.headers.add("Accept-Encoding", "gzip");
    ctx.enableGzip = true;
    ctx.data["json"] = json::object{{"x", std::nan("")}};

    EXPECT_FALSE(routing::respondJson(ctx, settings));
    const http::Response& res = ctx.response;
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.headers.has("Content-Encoding"));
    // The writer's error message with a newline added.
    EXPECT_EQ(res.body, "json: unsupported value: NaN\n");
}

// There is no request to answer with a 500 at this point, so the constructor reports the bad value
// by throwing.
TEST(RenderedJson, RefusesAnUnencodableValue) {
    EXPECT_THROW(routing::RenderedJson(json::object{{"x", std::nan("")}}), std::invalid_argument);
}

}  // namespace
