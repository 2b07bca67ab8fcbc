/*
 * Renders the value stored under "json" in the context's data as the response, compressed when the
 * request and the settings allow it. The body is built in full before a status is written, so a
 * rendering failure can still become a plain text 500.
 */
#include "web/json_responder.hpp"

#include "web/accept_encoding.hpp"
#include "web/compress.hpp"
#include "web/json_writer.hpp"

#include <algorithm>
#include <string>

namespace web {

namespace {

// Compression needs the context's switch, a listed request method and a suitable Accept-Encoding,
// checked in that order.
Encoding chooseEncoding(const Context& ctx, const CompressionSettings& compression) {
    if (!ctx.enableGzip) return Encoding::none;
    const auto& methods = compression.methods;
    if (std::find(methods.begin(), methods.end(), ctx.request.method) == methods.end()) {
        return Encoding::none;
    }
    return selectEncoding(ctx.request.headers.get("Accept-Encoding"));
}

}  // namespace

bool respondJson(Context& ctx, const Settings& settings) {
    Response& response = ctx.response;
    response.headers.set("Content-Type", "application/json; charset=utf-8");

    // Stands in when the action stored nothing under "json".
    const boost::json::value null;
    const boost::json::value* value = ctx.data.if_contains("json");
    std::string body;
    std::string error;
    if (!writeJson(value ? *value : null, settings.RunMode != "prod", body, error)) {
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.headers.set("X-Content-Type-Options", "nosniff");
        response.writeHeader(500);
        error.push_back('\n');
        response.write(error);
        return false;
    }

    const CompressionSettings& compression = settings.compression;
    Encoding encoding = chooseEncoding(ctx, compression);
    // The length before compression decides: at a minLength of 1000, a body of 999 bytes goes out
    // plain.
    if (encoding != Encoding::none && int64_t(body.size()) >= compression.minLength) {
        body = compress(body, encoding, compression.level);
        response.headers.set("Content-Encoding", encodingName(encoding));
    }
    // Counted after compression, because it must state the bytes actually sent.
    response.headers.set("Content-Length", std::to_string(body.size()));
    response.writeHeader(200);
    response.write(body);
    return true;
}

}  // namespace web
