#pragma once

#include "http/request.hpp"
#include "protocols/exchange/body_sink.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/http1/head_parser.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>

namespace http1 {

// Beast's HTTP/1.1 parser, filling the request of a context: the request line and the header
// fields go straight into it as the head is parsed, so a field is as long as the head allows,
// and the body goes to the sink set once the head is in. One parser per request.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // The head goes into the request of `context`, taken from this thread's pool once the
    // request line is in, so a connection waiting for its next request holds none. No body
    // limit until the body is planned: a declared length is the plan's to judge.
    explicit RequestParser(exchange::ContextPool::Lease& context);

    // From now on the body's bytes go to `sink`, at most `limit` of them: more fails the
    // parse with body_limit.
    void readBodyInto(exchange::BodySink sink, std::optional<uint64_t> limit);

    const exchange::BodySink& sink() const { return sink_; }

    // The head is in the request already (HeadParser's): the parser reads it again only to
    // frame the body, and fills nothing.
    void frameBodyOnly() { headDone_ = true; }

    // After the head: what it said beyond the fields, as HeadParser tells it.
    HeadFacts facts() const;

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using verb = boost::beast::http::verb;
    using field = boost::beast::http::field;

    void on_request_impl(
        verb, string_view method, string_view target, int version, error_code&) override;

    void on_response_impl(int, string_view, int, error_code&) override {}

    void on_field_impl(field f, string_view name, string_view value, error_code&) override;

    void on_header_impl(error_code&) override { headDone_ = true; }

    void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}

    size_t on_body_impl(string_view body, error_code& ec) override;

    void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}

    size_t on_chunk_body_impl(uint64_t, string_view body, error_code& ec) override;

    void on_finish_impl(error_code&) override {}

    exchange::ContextPool::Lease& context_;
    http::Request* request_ = nullptr;
    exchange::BodySink sink_ = exchange::BodySink::discard();
    unsigned hostFields_ = 0;
    unsigned transferEncodingFields_ = 0;
    int version_ = 11;
    bool expectsContinue_ = false;
    bool expectSeen_ = false;
    // Later fields are a chunked body's trailer, which nobody reads.
    bool headDone_ = false;
};

}  // namespace http1
