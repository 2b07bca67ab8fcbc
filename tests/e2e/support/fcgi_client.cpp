/*
 * Speaks the web server's side of FastCGI, so that tests can drive the service over TCP or a Unix
 * socket. The free functions build bytes: variables() makes the parameters, and request() packs
 * them and the body into records for Client::send. On the way back, Client::read cuts single
 * records out of the byte stream, answer() gathers those of one request, and parseCgi() splits the
 * collected output into status, headers and body. Received bytes wait in pending_ until a record
 * is complete, and whole records of other requests wait in held_, so answers may arrive
 * interleaved.
 */
#include "support/fcgi_client.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace e2e::fcgi {

namespace {

// Lengths below 128 take one byte. Longer ones take four, highest first, with the top bit set as
// the mark: 300 becomes 80 00 01 2c in hex.
void appendLength(std::string& out, size_t length) {
    if (length < 128) {
        out.push_back(char(length));
        return;
    }
    out.push_back(char(0x80 | (length >> 24)));
    out.push_back(char(length >> 16));
    out.push_back(char(length >> 8));
    out.push_back(char(length));
}

// Reverses appendLength and moves the view past the length it read. Throws when the input ends too
// early.
size_t readLength(std::string_view& in) {
    if (in.empty()) throw std::runtime_error("pair length missing");
    const auto first = static_cast<unsigned char>(in[0]);
    if (first < 128) {
        in.remove_prefix(1);
        return first;
    }
    if (in.size() < 4) throw std::runtime_error("pair length cut");
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    in.remove_prefix(4);
    // The mask removes the mark bit: 80 00 01 2c gives 256 + 44 = 300. The pointer b stays good
    // after remove_prefix, which moves only the view and not the bytes.
    return size_t(b[0] & 0x7f) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 127 may be,
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Writes the 8-byte header, the content and the padding. The length field has 16 bits, so content
// must not exceed 65535 bytes; request() splits its streams for that reason. Version and padding
// are parameters so that callers can also build unusual records.
std::string record(
    uint8_t type, uint16_t id, std::string_view content, uint8_t padding, uint8_t version) {
    std::string out = {char(version),
                       char(type),
                       char(id >> 8),
                       char(id),
                       char(content.size() >> 8),
                       char(content.size()),
                       char(padding),
                       '\0'};
    out.append(content);
    out.append(padding, '\0');
    return out;
}

std::string begin(uint16_t id, uint16_t role, bool keepConnection) {
    const char body[8] = {char(role >> 8), char(role), char(keepConnection ? 1 : 0), 0, 0, 0, 0, 0};
    // The size is given explicitly because the body contains zero bytes, at which a plain C string
    // would end.
    return record(kBeginRequest, id, {body, sizeof body});
}

// Both lengths come before the name and the value, so parsePairs must read the two lengths first
// as well.
std::string pairs(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        appendLength(out, name.size());
        appendLength(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

Pairs parsePairs(std::string_view stream) {
    Pairs out;
    while (!stream.empty()) {
        const size_t nameLength = readLength(stream);
        const size_t valueLength = readLength(stream);
        // Checked before cutting, since substr would silently return a shorter value when the
        // stream ends early.
        if (stream.size() < nameLength + valueLength) throw std::runtime_error("pair cut");
        out.emplace_back(stream.substr(0, nameLength), stream.substr(nameLength, valueLength));
        stream.remove_prefix(nameLength + valueLength);
    }
    return out;
}

// REQUEST_URI keeps the query and QUERY_STRING repeats it without the question mark: "/a?b=1"
// gives "b=1". The extra pairs are appended, so a name already in the list is sent twice, not
// replaced.
Pairs variables(std::string_view method, std::string_view uri, const Pairs& more) {
    const std::string target(uri);
    const size_t q = target.find('?');
    Pairs all = {{"REQUEST_METHOD", std::string(method)},
                 {"REQUEST_URI", target},
                 {"QUERY_STRING", q == std::string::npos ? "" : target.substr(q + 1)},
                 {"SERVER_PROTOCOL", "HTTP/1.1"},
                 {"REMOTE_ADDR", "192.0.2.44"},
                 {"REMOTE_PORT", "40404"},
                 {"HTTP_HOST", "front.test"}};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::string request(uint16_t id, const Pairs& params, std::string_view body, bool keepConnection) {
    std::string out = begin(id, kResponder, keepConnection);
    Pairs withLength = params;
    // An empty body gets no CONTENT_LENGTH at all, rather than a zero.
    if (!body.empty()) withLength.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    const std::string stream = pairs(withLength);
    // The parameters are one stream, so a cut may fall in the middle of a pair.
    for (size_t at = 0; at < stream.size(); at += 65535) {
        out += record(kParams, id, std::string_view(stream).substr(at, 65535));
    }
    // An empty record ends a stream. A body of 70000 bytes thus goes out as records of 65535, 4465
    // and 0 bytes, and an empty body as the 0 alone.
    out += record(kParams, id, "");
    for (size_t at = 0; at < body.size(); at += 65535) {
        out += record(kStdin, id, body.substr(at, 65535));
    }
    out += record(kStdin, id, "");
    return out;
}

// Gives the first match, ignoring case. A missing header and an empty one look the same to the
// caller.
std::string CgiAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return {};
}

CgiAnswer parseCgi(std::string_view bytes) {
    CgiAnswer answer;
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return answer;
    // The two extra bytes keep the line end of the last header, so each line in the loop has one
    // to find. Without a blank line in the input the answer is returned unfilled.
    std::string_view head = bytes.substr(0, end + 2);
    while (!head.empty()) {
        const size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string name(line.substr(0, colon));
        const std::string value(line.substr(colon + 2));
        if (name == "Status") {
            // "404 Not Found" gives 404. Status becomes the number only and is not listed among
            // the headers.
            answer.status = std::stoi(value.substr(0, 3));
            continue;
        }
        answer.headers.emplace_back(name, value);
    }
    answer.body = bytes.substr(end + 4);
    return answer;
}

Client::Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the socket has to be closed here
    // by hand.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
}

Client::Client(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte fewer than the array is copied at most, so the zero from address{} still ends the
    // path.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
}

Client::~Client() {
    ::close(fd_);
}

void Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE
        // that would kill the test. Errors end the sending silently; the caller notices them when
        // reading.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(size_t(n));
    }
}

std::optional<Record> Client::read(std::chrono::milliseconds timeout) {
    // One deadline for the whole call, so that a peer sending byte by byte cannot extend the wait.
    // Timeout, close and error all give nullopt.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pending_.size() >= 8) {
            const auto* h = reinterpret_cast<const unsigned char*>(pending_.data());
            const size_t length = size_t(h[4]) << 8 | h[5];
            // Padding counts towards the size but is not handed out: content 5 and padding 3 take
            // 16 bytes, of which the record keeps 5. Bytes beyond that stay for the next call.
            const size_t size = 8 + length + h[6];
            if (pending_.size() >= size) {
                Record r{h[1], uint16_t(h[2] << 8 | h[3]), pending_.substr(8, length)};
                pending_.erase(0, size);
                return r;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, size_t(n));
    }
}

Client::Answer Client::answer(uint16_t id) {
    Answer answer;
    for (;;) {
        std::optional<Record> r;
        // Held records come first, as they arrived before anything still unread and the order
        // within a request matters.
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->id == id) {
                r = std::move(*it);
                held_.erase(it);
                break;
            }
        }
        if (!r) r = read();
        // On timeout or close the partial answer is returned with ended left as it was, so callers
        // should check it before trusting the rest.
        if (!r) return answer;
        if (r->id != id) {
            held_.push_back(std::move(*r));
            continue;
        }
        if (r->type == kStdout) {
            answer.stdoutBytes += r->content;
            answer.recordSizes.push_back(r->content.size());
        } else if (r->type == kEndRequest && r->content.size() == 8) {
            const auto* b = reinterpret_cast<const unsigned char*>(r->content.data());
            answer.appStatus =
                uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
            answer.protocolStatus = b[4];
            answer.ended = true;
            return answer;
        }
    }
}

// Bytes that arrive while waiting are kept in pending_, so a later read() can still return their
// records. A receive error, such as a reset, counts as closed too.
bool Client::closedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        pending_.append(buffer, size_t(n));
    }
}

}  // namespace e2e::fcgi
