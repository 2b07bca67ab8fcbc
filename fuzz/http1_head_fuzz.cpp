// Request heads read by our own parser and by Beast's: both must come to the same answer, and
// a request both accept must come out the same, field by field; ours also when the bytes come
// a few at a time.

#include "check.hpp"
#include "head_outcome.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

int shown(const std::optional<int>& status) {
    return status.value_or(-1);
}

// Ours came to what Beast's came to.
void checkSame(const head_outcome::Outcome& beast, const head_outcome::Outcome& own) {
    if (beast.status != own.status) {
        std::fprintf(stderr,
                     "Beast's parser: %d, ours: %d (-1: not whole)\n",
                     shown(beast.status),
                     shown(own.status));
    }
    FUZZ_CHECK(beast.status == own.status);
    FUZZ_CHECK(beast.detail == own.detail);
    if (beast.status != 0) return;
    const http::Request& a = beast.request();
    const http::Request& b = own.request();
    FUZZ_CHECK(a.method == b.method);
    FUZZ_CHECK(a.target == b.target);
    FUZZ_CHECK(a.version == b.version);
    FUZZ_CHECK(a.path == b.path);
    FUZZ_CHECK(a.rawQuery == b.rawQuery);
    FUZZ_CHECK(a.host == b.host);
    FUZZ_CHECK(a.hasBody == b.hasBody);
    FUZZ_CHECK(a.contentLength == b.contentLength);
    FUZZ_CHECK(a.headers.fields().size() == b.headers.fields().size());
    for (size_t i = 0; i < a.headers.fields().size(); ++i) {
        FUZZ_CHECK(a.headers.fields()[i].name == b.headers.fields()[i].name);
        FUZZ_CHECK(a.headers.fields()[i].value == b.headers.fields()[i].value);
    }
    FUZZ_CHECK(beast.facts.keepAlive == own.facts.keepAlive);
    FUZZ_CHECK(beast.facts.expectsContinue == own.facts.expectsContinue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using head_outcome::Parser;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const head_outcome::Outcome beast = head_outcome::read(Parser::beast, bytes);
    checkSame(beast, head_outcome::read(Parser::own, bytes));
    // Bytes that come a few at a time come to the same.
    checkSame(beast, head_outcome::read(Parser::ownInPieces, bytes));
    return 0;
}
