#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The FastCGI 1.0 records as a web server writes and reads them, written out here on their
// own so the tests do not take the service's encoding on trust.
namespace fcgi {

constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kAbortRequest = 2;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
constexpr uint8_t kGetValues = 9;
constexpr uint8_t kGetValuesResult = 10;
constexpr uint8_t kUnknownType = 11;

constexpr uint16_t kResponder = 1;
constexpr uint16_t kAuthorizer = 2;
constexpr uint16_t kFilter = 3;

constexpr uint8_t kRequestComplete = 0;
constexpr uint8_t kUnknownRole = 3;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string record(
    uint8_t type, uint16_t id, std::string_view content, uint8_t padding = 0, uint8_t version = 1);
std::string begin(uint16_t id, uint16_t role = kResponder, bool keepConnection = true);
std::string pairs(const Pairs& pairs);
Pairs parsePairs(std::string_view stream);

// The variables nginx's fastcgi_params send for `method` and `uri`, and `more` after them.
Pairs variables(std::string_view method, std::string_view uri, const Pairs& more = {});

// A whole request: BEGIN_REQUEST, the PARAMS and their end, the body as STDIN and its end.
std::string request(uint16_t id,
                    const Pairs& params,
                    std::string_view body = "",
                    bool keepConnection = true);

struct Record {
    uint8_t type = 0;
    uint16_t id = 0;
    std::string content;
};

// A CGI answer taken apart: the status of its Status line, the header lines, the body.
struct CgiAnswer {
    int status = 0;
    Pairs headers;
    std::string body;

    std::string header(std::string_view name) const;
};

CgiAnswer parseCgi(std::string_view stdoutBytes);

// A connection to a FastCGI responder on 127.0.0.1 or at a Unix-domain socket.
class Client {
public:
    explicit Client(int port);
    explicit Client(const std::string& socketPath);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes);
    // The next record; none when the connection ended or the time-out passed first.
    std::optional<Record> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // What request `id` got: its STDOUT, each STDOUT record's content size, and its
    // END_REQUEST. Records of other requests that come first are kept for later answers.
    struct Answer {
        std::string stdoutBytes;
        std::vector<size_t> recordSizes;
        bool ended = false;
        uint32_t appStatus = 0;
        uint8_t protocolStatus = 0xff;
    };

    Answer answer(uint16_t id);
    // Reads until the responder closes the connection (true) or the time-out passes.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
    std::string pending_;
    std::deque<Record> held_;
};

}  // namespace fcgi

}  // namespace e2e
