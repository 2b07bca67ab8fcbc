// The FastCGI record layer on bytes a web server (or anyone reaching the port) controls: the
// input is read as a stream of records, the content of its PARAMS records as one stream of
// name-value pairs, and the whole input as name-value pairs as well.

#include "check.hpp"
#include "protocols/fcgi/fcgi_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Reads every pair; what was read, written out again, reads back as the same pairs.
void checkPairs(std::string_view stream) {
    fcgi::FcgiPairReader reader(stream);
    Pairs pairs;
    size_t bytes = 0;
    std::string_view name;
    std::string_view value;
    while (reader.next(name, value)) {
        pairs.emplace_back(name, value);
        bytes += name.size() + value.size();
        FUZZ_CHECK(name.data() >= stream.data() &&
                   value.data() + value.size() <= stream.data() + stream.size());
    }
    FUZZ_CHECK(bytes <= stream.size());
    FUZZ_CHECK(!reader.next(name, value));

    std::string again;
    for (const auto& [n, v] : pairs) fcgi::appendFcgiPair(again, n, v);
    fcgi::FcgiPairReader reread(again);
    size_t i = 0;
    while (reread.next(name, value)) {
        FUZZ_CHECK(i < pairs.size());
        FUZZ_CHECK(name == pairs[i].first && value == pairs[i].second);
        ++i;
    }
    FUZZ_CHECK(!reread.malformed());
    FUZZ_CHECK(i == pairs.size());
}

// A record written from one that was read reads back the same, padded to eight bytes.
void checkRewritten(const fcgi::FcgiRecord& record) {
    std::string out;
    fcgi::appendFcgiRecord(out, fcgi::FcgiType(record.type), record.requestId, record.content);
    FUZZ_CHECK(out.size() % 8 == 0);
    const fcgi::FcgiRecordRead again = fcgi::readFcgiRecord(out);
    FUZZ_CHECK(again.size == out.size());
    FUZZ_CHECK(again.record.type == record.type);
    FUZZ_CHECK(again.record.requestId == record.requestId);
    FUZZ_CHECK(again.record.content == record.content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string params;
    std::string_view rest = input;
    for (;;) {
        const fcgi::FcgiRecordRead read = fcgi::readFcgiRecord(rest);
        FUZZ_CHECK(read.badVersion == (!rest.empty() && rest[0] != char(fcgi::kFcgiVersion)));
        if (read.badVersion || read.size == 0) {
            FUZZ_CHECK(read.size == 0);
            // Nothing is missing that the largest record would not bring.
            FUZZ_CHECK(read.badVersion || rest.size() < fcgi::kFcgiMaxRecordBytes);
            break;
        }
        FUZZ_CHECK(read.size >= fcgi::kFcgiHeaderBytes && read.size <= rest.size());
        FUZZ_CHECK(read.size <= fcgi::kFcgiMaxRecordBytes);
        FUZZ_CHECK(read.record.content.size() <= fcgi::kFcgiMaxContent);
        FUZZ_CHECK(read.record.content.data() == rest.data() + fcgi::kFcgiHeaderBytes);
        checkRewritten(read.record);
        if (read.record.type == uint8_t(fcgi::FcgiType::params)) params += read.record.content;
        if (read.record.type == uint8_t(fcgi::FcgiType::beginRequest)) {
            fcgi::FcgiBeginRequest begun;
            FUZZ_CHECK(fcgi::parseFcgiBeginRequest(read.record.content, begun) ==
                       (read.record.content.size() == 8));
        }
        rest.remove_prefix(read.size);
    }
    checkPairs(params);
    checkPairs(input);
    return 0;
}
