/*
 * Translates between raw bytes and FastCGI records, in both directions and without any I/O. The
 * reading side hands out views into the caller's bytes, so these must stay in place while a record
 * or pair is in use. The writing side appends to a caller's string, which lets several records
 * gather before one write. Numbers of more than one byte travel with the highest byte first.
 */
#include "protocols/fcgi/fcgi_records.hpp"

namespace fcgi {

namespace {

// Without the cast, a signed char such as 0xff would widen to a negative number and spoil the
// shifts and comparisons.
uint8_t byteAt(std::string_view bytes, size_t i) {
    return static_cast<uint8_t>(bytes[i]);
}

}  // namespace

FcgiRecordRead readFcgiRecord(std::string_view bytes) {
    FcgiRecordRead read;
    if (bytes.empty()) return read;
    // Checked on the first byte alone, so a peer speaking something else is refused without
    // waiting for a full header.
    if (byteAt(bytes, 0) != kFcgiVersion) {
        read.badVersion = true;
        return read;
    }
    if (bytes.size() < kFcgiHeaderBytes) return read;
    // Bytes 0x01 and 0x02 give 1 << 8 | 2 = 258.
    const size_t contentLength = size_t(byteAt(bytes, 4)) << 8 | byteAt(bytes, 5);
    const size_t size = kFcgiHeaderBytes + contentLength + byteAt(bytes, 6);
    // Waits for the padding too, so that skipping `size` bytes lands exactly on the next record's
    // header.
    if (bytes.size() < size) return read;
    read.record.type = byteAt(bytes, 1);
    read.record.requestId = uint16_t(byteAt(bytes, 2) << 8 | byteAt(bytes, 3));
    read.record.content = bytes.substr(kFcgiHeaderBytes, contentLength);
    read.size = size;
    return read;
}

bool parseFcgiBeginRequest(std::string_view content, FcgiBeginRequest& out) {
    if (content.size() != 8) return false;
    out.role = uint16_t(byteAt(content, 0) << 8 | byteAt(content, 1));
    out.keepConnection = (byteAt(content, 2) & 1) != 0;
    return true;
}

bool FcgiPairReader::readLength(size_t& length) {
    if (rest_.empty()) return false;
    const uint8_t first = byteAt(rest_, 0);
    // The top bit of the first byte chooses the form: 0x05 alone is 5, while 0x80 0x00 0x01 0x00
    // is 256 after the bit is masked off.
    if (first < 0x80) {
        length = first;
        rest_.remove_prefix(1);
        return true;
    }
    if (rest_.size() < 4) return false;
    length = size_t(first & 0x7f) << 24 | size_t(byteAt(rest_, 1)) << 16 |
             size_t(byteAt(rest_, 2)) << 8 | byteAt(rest_, 3);
    rest_.remove_prefix(4);
    return true;
}

bool FcgiPairReader::next(std::string_view& name, std::string_view& value) {
    if (rest_.empty() || malformed_) return false;
    size_t nameLength = 0;
    size_t valueLength = 0;
    // The name is checked first, so the subtraction cannot wrap; comparing it with the value's
    // length also avoids a sum that could overflow.
    if (!readLength(nameLength) || !readLength(valueLength) || rest_.size() < nameLength ||
        rest_.size() - nameLength < valueLength) {
        malformed_ = true;
        return false;
    }
    name = rest_.substr(0, nameLength);
    value = rest_.substr(nameLength, valueLength);
    rest_.remove_prefix(nameLength + valueLength);
    return true;
}

void appendFcgiHeader(
    std::string& out, FcgiType type, uint16_t requestId, size_t contentLength, uint8_t padding) {
    // Only the low 16 bits of the length are stored, so a caller must split longer content
    // beforehand.
    const char header[kFcgiHeaderBytes] = {
        char(kFcgiVersion),
        char(type),
        char(requestId >> 8),
        char(requestId & 0xff),
        char((contentLength >> 8) & 0xff),
        char(contentLength & 0xff),
        char(padding),
        0,
    };
    out.append(header, sizeof header);
}

void appendFcgiRecord(std::string& out,
                      FcgiType type,
                      uint16_t requestId,
                      std::string_view content) {
    // Content of 13 bytes gets (8 - 5) % 8 = 3 bytes of padding; content of 16 gets none.
    const uint8_t padding = fcgiPadding(content.size());
    appendFcgiHeader(out, type, requestId, content.size(), padding);
    out.append(content);
    out.append(padding, '\0');
}

void appendFcgiEndRequest(std::string& out,
                          uint16_t requestId,
                          uint32_t appStatus,
                          FcgiProtocolStatus status) {
    const char body[8] = {
        char(appStatus >> 24),
        char((appStatus >> 16) & 0xff),
        char((appStatus >> 8) & 0xff),
        char(appStatus & 0xff),
        char(status),
        0,
        0,
        0,
    };
    appendFcgiRecord(out, FcgiType::endRequest, requestId, {body, sizeof body});
}

void appendFcgiUnknownType(std::string& out, uint8_t type) {
    const char body[8] = {char(type), 0, 0, 0, 0, 0, 0, 0};
    appendFcgiRecord(out, FcgiType::unknownType, kFcgiManagementId, {body, sizeof body});
}

void appendFcgiPair(std::string& out, std::string_view name, std::string_view value) {
    // Both lengths come before both strings. A length of 127 takes one byte; 128 takes four: 0x80
    // 0x00 0x00 0x80.
    for (const size_t length : {name.size(), value.size()}) {
        if (length < 0x80) {
            out.push_back(char(length));
        } else {
            out.push_back(char(0x80 | ((length >> 24) & 0x7f)));
            out.push_back(char((length >> 16) & 0xff));
            out.push_back(char((length >> 8) & 0xff));
            out.push_back(char(length & 0xff));
        }
    }
    out.append(name);
    out.append(value);
}

}  // namespace fcgi
