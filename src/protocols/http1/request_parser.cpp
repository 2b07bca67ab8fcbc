/*
 * Fills a pooled request from Beast's callbacks while the head is parsed, then hands the body's
 * bytes to a sink. The request line has to arrive first, because it sets the pointer that the
 * field callback writes through. After the head, or from the start when frameBodyOnly was called,
 * both head callbacks return early and only the body callbacks have an effect. Until readBodyInto
 * is called, body bytes are discarded without a limit.
 */
#include "protocols/http1/request_parser.hpp"

#include "base/ascii.hpp"

namespace http1 {

RequestParser::RequestParser(exchange::ContextPool::Lease& context) : context_(context) {
    header_limit(HeadParser::kHeadLimit);
    body_limit(boost::none);
}

void RequestParser::readBodyInto(exchange::BodySink sink, std::optional<uint64_t> limit) {
    sink_ = sink;
    body_limit(limit ? boost::optional<uint64_t>(*limit) : boost::none);
}

HeadFacts RequestParser::facts() const {
    HeadFacts facts;
    facts.version = version_;
    facts.hostFields = hostFields_;
    facts.transferEncodingFields = transferEncodingFields_;
    if (const auto length = content_length()) facts.contentLength = *length;
    facts.chunked = chunked();
    facts.expectsContinue = expectsContinue_;
    facts.keepAlive = keep_alive();
    return facts;
}

void RequestParser::on_request_impl(
    verb, string_view method, string_view target, int version, error_code&) {
    if (headDone_) return;
    // The lease belongs to the caller and is held by reference, so taking a context here fills the
    // caller's lease; one already held is reused.
    if (!context_) context_ = exchange::ContextPool::pool().take();
    request_ = &context_->request;
    version_ = version;
    request_->method.assign(method.data(), method.size());
    request_->target.assign(target.data(), target.size());
    request_->version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void RequestParser::on_field_impl(field f, string_view name, string_view value, error_code&) {
    if (headDone_) return;
    request_->headers.add({name.data(), name.size()}, {value.data(), value.size()});
    switch (f) {
        case field::host:
            ++hostFields_;
            break;
        case field::transfer_encoding:
            ++transferEncodingFields_;
            break;
        case field::expect:
            // The first Expect field decides: a later "100-continue" does not turn the flag on
            // after a different first value.
            if (!expectSeen_)
                expectsContinue_ = base::iequals({value.data(), value.size()}, "100-continue");
            expectSeen_ = true;
            break;
        default:
            break;
    }
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    // errno is read straight after the failed put, before another call can overwrite it, and
    // becomes the error that stops the parse.
    if (!sink_.put({body.data(), body.size()})) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
    }
    return body.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

}  // namespace http1
