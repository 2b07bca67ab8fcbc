#include "routing/json_responder.hpp"

#include "http/accept_encoding.hpp"
#include "http/compress.hpp"
#include "routing/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

namespace routing {

namespace {

// Whether a body of this length may be sent compressed, so the answer varies by
// Accept-Encoding.
bool compressible(const http::Context& ctx,
                  const settings::CompressionSettings& compression,
                  size_t length) {
    if (!ctx.enableGzip || int64_t(length) < compression.minLength) return false;
    const auto& methods = compression.methods;
    return std::find(methods.begin(), methods.end(), ctx.request.method) != methods.end();
}

// Compresses the JSON text at `start` of the body when the request and settings allow, and
// finishes the answer with its length.
void finishJson(http::Context& ctx, const settings::Settings& settings, size_t start) {
    http::Response& response = ctx.response;
    std::string& body = response.body;
    const settings::CompressionSettings& compression = settings.compression;
    size_t length = body.size() - start;
    if (compressible(ctx, compression, length)) {
        // A cache in front keeps the compressed and the plain answer apart.
        static const http::RenderedField kVary("Vary", "Accept-Encoding");
        response.headers.set(kVary);
        const http::Encoding encoding =
            http::selectEncoding(ctx.request.headers.get("Accept-Encoding"));
        if (encoding != http::Encoding::none) {
            std::string packed =
                http::compress(std::string_view(body).substr(start), encoding, compression.level);
            body.replace(start, length, packed);
            length = packed.size();
            response.headers.set("Content-Encoding", http::encodingName(encoding));
        }
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    response.headers.set("Content-Length", std::string_view(digits, size_t(end - digits)));
    response.writeHeader(200);
    response.started = true;
}

const http::RenderedField kJsonType("Content-Type", "application/json; charset=utf-8");

bool indented(const settings::Settings& settings) {
    return settings.RunMode != "prod";
}

}  // namespace

bool respondJson(http::Context& ctx, const settings::Settings& settings) {
    http::Response& response = ctx.response;
    response.headers.set(kJsonType);

    const boost::json::value null;
    const boost::json::value* value = ctx.data.if_contains("json");
    // Rendered straight into the response's own (reused) buffer, after anything written.
    std::string& body = response.body;
    const size_t start = body.size();
    std::string error;
    if (!writeJson(value ? *value : null, indented(settings), body, error)) {
        body.resize(start);
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.headers.set("X-Content-Type-Options", "nosniff");
        response.writeHeader(500);
        error.push_back('\n');
        response.write(error);
        return false;
    }
    finishJson(ctx, settings, start);
    return true;
}

RenderedJson::RenderedJson(boost::json::value value) : value_(std::move(value)) {
    std::string error;
    if (!writeJson(value_, false, compact_, error) || !writeJson(value_, true, indented_, error)) {
        throw std::invalid_argument(error);
    }
}

bool respondJson(http::Context& ctx, const settings::Settings& settings, const RenderedJson& json) {
    http::Response& response = ctx.response;
    response.headers.set(kJsonType);
    const size_t start = response.body.size();
    response.body.append(json.text(indented(settings)));
    finishJson(ctx, settings, start);
    return true;
}

}  // namespace routing
