#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fcgi {

// The record layer of FastCGI 1.0: the eight-byte record header, the bodies of the records a
// responder reads and writes, and the name-value pairs of PARAMS and GET_VALUES. Pure byte
// work: the wire's FastCGI connection reads and writes through it.

inline constexpr uint8_t kFcgiVersion = 1;
inline constexpr size_t kFcgiHeaderBytes = 8;
inline constexpr size_t kFcgiMaxContent = 65535;
inline constexpr size_t kFcgiMaxRecordBytes = kFcgiHeaderBytes + kFcgiMaxContent + 255;
// Management records (GET_VALUES, UNKNOWN_TYPE) carry this request id.
inline constexpr uint16_t kFcgiManagementId = 0;

enum class FcgiType : uint8_t {
    beginRequest = 1,
    abortRequest = 2,
    endRequest = 3,
    params = 4,
    stdIn = 5,
    stdOut = 6,
    stdErr = 7,
    data = 8,
    getValues = 9,
    getValuesResult = 10,
    unknownType = 11,
};

inline constexpr uint16_t kFcgiResponder = 1;

enum class FcgiProtocolStatus : uint8_t {
    requestComplete = 0,
    cantMultiplex = 1,
    overloaded = 2,
    unknownRole = 3,
};

// One record as it arrived; `type` as sent, which may be none this side knows.
struct FcgiRecord {
    uint8_t type = 0;
    uint16_t requestId = 0;
    std::string_view content;  // without the padding
};

// What the front of a byte stream holds.
struct FcgiRecordRead {
    FcgiRecord record;
    size_t size = 0;  // bytes the whole record takes, padding included; 0: not all there yet
    bool badVersion = false;  // the header is not of FastCGI 1: nothing else holds
};

// Never needs more than kFcgiMaxRecordBytes to find a record.
FcgiRecordRead readFcgiRecord(std::string_view bytes);

// The body of BEGIN_REQUEST.
struct FcgiBeginRequest {
    uint16_t role = 0;
    bool keepConnection = false;  // FCGI_KEEP_CONN: the connection outlives the request
};

// False unless `content` is the eight bytes of a BEGIN_REQUEST body.
bool parseFcgiBeginRequest(std::string_view content, FcgiBeginRequest& out);

// Reads the name-value pairs of a complete stream one at a time. A length that runs past the
// end of the stream makes it malformed; the pairs before it were read.
class FcgiPairReader {
public:
    explicit FcgiPairReader(std::string_view stream) : rest_(stream) {}

    // The next pair; false at the end of the stream or where it stops parsing.
    bool next(std::string_view& name, std::string_view& value);

    bool malformed() const { return malformed_; }

private:
    bool readLength(size_t& length);

    std::string_view rest_;
    bool malformed_ = false;
};

// Bytes of padding that bring `contentLength` to a multiple of eight, as records should be.
inline uint8_t fcgiPadding(size_t contentLength) {
    return uint8_t((8 - contentLength % 8) % 8);
}

// A header for `contentLength` (at most kFcgiMaxContent) bytes and `padding` after them.
void appendFcgiHeader(
    std::string& out, FcgiType type, uint16_t requestId, size_t contentLength, uint8_t padding);

// A whole record: header, content (at most kFcgiMaxContent bytes) and padding.
void appendFcgiRecord(std::string& out,
                      FcgiType type,
                      uint16_t requestId,
                      std::string_view content);

void appendFcgiEndRequest(std::string& out,
                          uint16_t requestId,
                          uint32_t appStatus,
                          FcgiProtocolStatus status);

void appendFcgiUnknownType(std::string& out, uint8_t type);

// One name-value pair in the stream's encoding.
void appendFcgiPair(std::string& out, std::string_view name, std::string_view value);

}  // namespace fcgi
