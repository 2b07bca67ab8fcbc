#pragma once

#include "http/request.hpp"
#include "protocols/exchange/context_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http1 {

// What a parser noted of a request target while it read it, so that finishing the request
// need not look for it again.
struct TargetMarks {
    size_t query = std::string_view::npos;  // where the "?" is
    bool escape = false;                    // a "%" anywhere
    bool fragment = false;                  // a "#" anywhere
};

// What a request head says of its framing and its connection, beyond the fields themselves.
struct HeadFacts {
    int version = 11;  // 10 or 11
    unsigned hostFields = 0;
    // The last Host field among the request's fields, and the target's marks, where the parser
    // noted them (ours does; Beast's, which serves as its check, leaves them to be found).
    std::optional<size_t> hostField;
    std::optional<TargetMarks> target;
    unsigned transferEncodingFields = 0;
    std::optional<uint64_t> contentLength;
    bool chunked = false;          // the last transfer coding is chunked
    bool expectsContinue = false;  // the first Expect field asks for 100 Continue
    bool keepAlive = true;         // as the version and the Connection fields have it

    // A body follows the head.
    bool hasBody() const { return chunked || (contentLength && *contentLength > 0); }
};

// What came of the bytes at the front of a connection's buffer.
enum class HeadParse : uint8_t {
    done,        // the head is whole and well-formed
    needMore,    // nothing wrong so far, but the head is not whole
    malformed,   // not a request head
    tooLarge,    // no end within the head limit
    badVersion,  // a request line whose version is neither HTTP/1.0 nor HTTP/1.1
};

// An HTTP/1.1 request head parser for what dispatch needs: the request line and the fields go
// into the request of a context, and the fields that frame the message or steer the connection
// are read on the way, with no look-up by name of the others. Each line is judged once it is
// whole (the request line as far as it has come), so refusals come when Beast's parser gives
// them. One parser per request.
class HeadParser {
public:
    // The most bytes of the request line, and of the fields after it.
    static constexpr size_t kHeadLimit = 1 << 20;

    // The head goes into the request of `context`, taken from this thread's pool once the
    // request line is in, so a connection waiting for its next request holds none.
    explicit HeadParser(exchange::ContextPool::Lease& context);

    // Parses `bytes`, which start with the request line (empty lines before it skipped) and
    // grow between calls: done once the head is whole (`headBytes()` long), needMore before,
    // or a refusal as soon as a line or the size tells it.
    HeadParse parse(std::string_view bytes);

    // Once done.
    const HeadFacts& facts() const { return facts_; }

    size_t headBytes() const { return parsed_; }

private:
    HeadParse parseFields(std::string_view bytes);
    bool takeField(std::string_view name, std::string_view value);

    exchange::ContextPool::Lease& context_;
    http::Request* request_ = nullptr;  // once the request line is in
    HeadFacts facts_;
    size_t lineBytes_ = 0;  // of the request line
    size_t parsed_ = 0;     // bytes of the whole lines taken
    std::string folded_;    // the value of a field folded over several lines
    bool closeAsked_ = false;
    bool keepAliveAsked_ = false;
    bool expectSeen_ = false;
    bool done_ = false;
};

}  // namespace http1
