#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace acme {

// A failure to reach the certificate authority or to make sense of its answer.
struct AcmeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HttpAsk {
    std::string method;  // GET, HEAD or POST
    std::string url;     // https://host[:port]/path
    std::string body;    // POST: a JWS, sent as application/jose+json
};

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first field of that name (any case); empty when there is none.
    std::string header(std::string_view name) const;
};

// The parts of an https URL; throws AcmeError for another scheme or no host.
struct HttpsUrl {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string target;

    static HttpsUrl parse(std::string_view url);
};

// A blocking HTTPS client for the certificate authority's few requests, on a thread of its
// own: one connection per request, the server's certificate verified against the system's
// roots and `caFile`. Every wait is bounded.
class HttpsClient {
public:
    // Throws AcmeError when `caFile` (optional) does not load.
    explicit HttpsClient(const std::string& caFile);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Throws AcmeError when the exchange fails; any status is an answer.
    HttpAnswer send(const HttpAsk& ask) const;

private:
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
};

}  // namespace acme
