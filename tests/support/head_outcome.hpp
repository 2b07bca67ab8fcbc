#pragma once

// A request head read by either parser the way the connection reads it, and what came of it:
// the answer the server would give itself, or the request it would dispatch. The tests of the
// heads and the differential fuzz target run both parsers through it.

#include "http/request.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/http1/head_parser.hpp"
#include "protocols/http1/request_head.hpp"
#include "protocols/http1/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace head_outcome {

enum class Parser { beast, own };

struct Outcome {
    // The status the server answers with itself, 0 when the request is dispatched, none while
    // the head is not whole.
    std::optional<int> status;
    std::string_view detail;  // of a refusal after the head
    web::HeadFacts facts;
    web::ContextPool::Lease context;  // the request, when dispatched

    const web::Request& request() const { return context->request; }
};

inline void finish(Outcome& out) {
    const web::Refusal refusal = web::finishHead(out.facts, out.context->request);
    out.status = refusal.status;
    out.detail = refusal.detail;
}

// A refusal of the version: the line revised (0) or the status.
inline std::optional<int> revised(std::string& bytes) {
    return web::reviseVersion({bytes.data(), bytes.size()});
}

inline void readWithBeast(std::string bytes, Outcome& out) {
    web::RequestParser parser(out.context);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes), ec);
    using error = boost::beast::http::error;
    if (ec == error::bad_version) {
        const std::optional<int> status = revised(bytes);
        if (status == 0) {
            out.context = {};
            return readWithBeast(std::move(bytes), out);
        }
        out.status = status;
        return;
    }
    if (ec == error::header_limit) {
        out.status = 431;
        return;
    }
    if (ec == error::need_more || (!ec && !parser.is_header_done())) return;
    if (ec) {
        out.status = 400;
        return;
    }
    out.facts = parser.facts();
    finish(out);
}

inline void readWithOwn(std::string bytes, Outcome& out) {
    web::HeadParser parser(out.context);
    const web::HeadParse parsed = parser.parse(bytes);
    if (parsed == web::HeadParse::done) out.facts = parser.facts();
    switch (parsed) {
        case web::HeadParse::done:
            return finish(out);
        case web::HeadParse::needMore:
            return;
        case web::HeadParse::malformed:
            out.status = 400;
            return;
        case web::HeadParse::tooLarge:
            out.status = 431;
            return;
        case web::HeadParse::badVersion: {
            const std::optional<int> status = revised(bytes);
            if (status == 0) {
                out.context = {};
                return readWithOwn(std::move(bytes), out);
            }
            out.status = status;
            return;
        }
    }
}

// `bytes` as the connection has them once empty lines before the request line are skipped.
inline Outcome read(Parser parser, std::string_view bytes) {
    Outcome out;
    const std::optional<size_t> empty = web::emptyLinesAt(bytes);
    if (!empty) return out;
    bytes.remove_prefix(*empty);
    if (bytes.empty()) return out;
    if (parser == Parser::beast) {
        readWithBeast(std::string(bytes), out);
    } else {
        readWithOwn(std::string(bytes), out);
    }
    return out;
}

}  // namespace head_outcome
