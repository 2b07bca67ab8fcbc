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

// Made on first use, so a value rendered during static initialisation finds it made.
const http::RenderedField& jsonType() {
    static const http::RenderedField field("Content-Type", "application/json; charset=utf-8");
    return field;
}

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

bool indented(const settings::Settings& settings) {
    return settings.RunMode != "prod";
}

}  // namespace

bool respondJson(http::Context& ctx, const settings::Settings& settings) {
    http::Response& response = ctx.response;
    response.headers.set(jsonType());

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
    for (auto [text, fields] :
         {std::pair(&compact_, &compactFields_), std::pair(&indented_, &indentedFields_)}) {
        fields->append(jsonType().line()).append("Content-Length: ");
        fields->append(std::to_string(text->size())).append("\r\n");
    }
}

bool respondJson(http::Context& ctx, const settings::Settings& settings, const RenderedJson& json) {
    http::Response& response = ctx.response;
    const bool layout = indented(settings);
    const std::string_view text = json.text(layout);
    // The whole answer, with no field set before it and nothing to compress, takes its head
    // lines as rendered.
    if (response.body.empty() && response.headers.fields().empty() &&
        response.renderedFields.empty() && !compressible(ctx, settings.compression, text.size())) {
        response.body.append(text);
        response.renderedFields = json.fields(layout);
        response.renderedLength = true;
        response.writeHeader(200);
        return true;
    }
    response.headers.set(jsonType());
    const size_t start = response.body.size();
    response.body.append(text);
    finishJson(ctx, settings, start);
    return true;
}

}  // namespace routing
