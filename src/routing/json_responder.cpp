#include "routing/json_responder.hpp"

#include "http/accept_encoding.hpp"
#include "http/compress.hpp"
#include "routing/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace web {

namespace {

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

    const boost::json::value null;
    const boost::json::value* value = ctx.data.if_contains("json");
    // Rendered straight into the response's own (reused) buffer, after anything written.
    std::string& body = response.body;
    const size_t start = body.size();
    std::string error;
    if (!writeJson(value ? *value : null, settings.RunMode != "prod", body, error)) {
        body.resize(start);
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.headers.set("X-Content-Type-Options", "nosniff");
        response.writeHeader(500);
        error.push_back('\n');
        response.write(error);
        return false;
    }

    const CompressionSettings& compression = settings.compression;
    Encoding encoding = chooseEncoding(ctx, compression);
    size_t length = body.size() - start;
    if (encoding != Encoding::none && int64_t(length) >= compression.minLength) {
        std::string packed =
            compress(std::string_view(body).substr(start), encoding, compression.level);
        body.replace(start, length, packed);
        length = packed.size();
        response.headers.set("Content-Encoding", encodingName(encoding));
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    response.headers.set("Content-Length", std::string_view(digits, size_t(end - digits)));
    response.writeHeader(200);
    response.started = true;
    return true;
}

}  // namespace web
