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

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace head_outcome {

// Our parser takes the bytes all at once, or a few at a time as they may come.
enum class Parser { beast, own, ownInPieces };

struct Outcome {
    // The status the server answers with itself, 0 when the request is dispatched, none while
    // the head is not whole.
    std::optional<int> status;
    std::string_view detail;  // of a refusal after the head
    http1::HeadFacts facts;
    exchange::ContextPool::Lease context;  // the request, when dispatched

    const http::Request& request() const { return context->request; }
};

inline void finish(Outcome& out) {
    const http1::Refusal refusal = http1::finishHead(out.facts, out.context->request);
    out.status = refusal.status;
    out.detail = refusal.detail;
}

// A refusal of the version: the line revised (0) or the status.
inline std::optional<int> revised(std::string& bytes) {
    return http1::reviseVersion({bytes.data(), bytes.size()});
}

inline void readWithBeast(std::string bytes, Outcome& out) {
    http1::RequestParser parser(out.context);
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

// Our parser as the connection drives it: the bytes come `piece` at a time into one buffer,
// each parse sees all that came so far, and a refused version is revised in the buffer and
// parsed again by the same parser.
inline void readWithOwn(std::string bytes, size_t piece, Outcome& out) {
    http1::HeadParser parser(out.context);
    size_t arrived = std::min(piece, bytes.size());
    for (;;) {
        const std::string_view buffer(bytes.data(), arrived);
        switch (parser.parse(buffer)) {
            case http1::HeadParse::done:
                out.facts = parser.facts();
                return finish(out);
            case http1::HeadParse::needMore:
                if (arrived == bytes.size()) return;
                arrived = std::min(arrived + piece, bytes.size());
                continue;
            case http1::HeadParse::malformed:
                out.status = 400;
                return;
            case http1::HeadParse::tooLarge:
                out.status = 431;
                return;
            case http1::HeadParse::badVersion: {
                const std::optional<int> status = http1::reviseVersion({bytes.data(), arrived});
                if (status == 0) continue;
                if (status || arrived == bytes.size()) {
                    out.status = status;
                    return;
                }
                arrived = std::min(arrived + piece, bytes.size());
                continue;
            }
        }
    }
}

// `bytes` as the connection has them once empty lines before the request line are skipped.
inline Outcome read(Parser parser, std::string_view bytes) {
    Outcome out;
    const std::optional<size_t> empty = http1::emptyLinesAt(bytes);
    if (!empty) return out;
    bytes.remove_prefix(*empty);
    if (bytes.empty()) return out;
    switch (parser) {
        case Parser::beast:
            readWithBeast(std::string(bytes), out);
            break;
        case Parser::own:
            readWithOwn(std::string(bytes), bytes.size(), out);
            break;
        case Parser::ownInPieces:
            readWithOwn(std::string(bytes), 1 + bytes.size() % 17, out);
            break;
    }
    return out;
}

}  // namespace head_outcome
