/*
 * Carries out one HTTPS exchange per call: it splits the URL, connects a socket, does a verified
 * TLS handshake, writes an HTTP/1.1 request and parses the answer. Only the TLS context is shared
 * between calls; the socket and the TLS session belong to a single send. Failures to connect, to
 * verify or to parse throw AcmeError, while any HTTP status, redirects included, is returned for
 * the caller to judge.
 */
#include "acme/https_client.hpp"

#include "base/ascii.hpp"
#include "base/unique_fd.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace acme {

namespace {

namespace beast_http = boost::beast::http;

// Applies to each connection attempt and to each blocking socket read or write, not to the
// exchange as a whole, which can therefore last longer.
constexpr int kTimeoutSeconds = 30;
constexpr size_t kAnswerLimit = 1 << 20;  // a certificate chain is a few KiB

// Reports the oldest queued error, usually the nearest to the cause, and empties the queue so that
// the next failure does not report this one.
std::string sslReason() {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    const char* reason = first ? ERR_reason_error_string(first) : nullptr;
    return reason ? reason : "unknown failure";
}

// A connected socket to the host, in blocking mode with bounded reads and writes.
base::UniqueFd connectTo(const HttpsUrl& url) {
    // The address family is left open, so both IPv4 and IPv6 addresses are returned and tried in
    // the resolver's order until one connects. If none does, the last recorded failure is
    // reported.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int r = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); r != 0) {
        throw AcmeError("resolve " + url.host + ": " + ::gai_strerror(r));
    }
    std::string failure = "no address";
    base::UniqueFd socket;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking during the connect, so that poll can limit the wait instead of the system's
        // much longer connect timeout.
        base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.fd() < 0) continue;
        int r = ::connect(fd.fd(), a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            // Writability only says that the attempt has ended; SO_ERROR tells whether it
            // succeeded. A timeout and a failed poll are turned into error codes as well, so one
            // errno check below covers every outcome.
            pollfd p{fd.fd(), POLLOUT, 0};
            r = ::poll(&p, 1, kTimeoutSeconds * 1000);
            int error = 0;
            socklen_t length = sizeof error;
            if (r == 0) {
                error = ETIMEDOUT;
            } else if (r > 0) {
                ::getsockopt(fd.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
            } else {
                error = errno;
            }
            errno = error;
            r = error ? -1 : 0;
        }
        if (r != 0) {
            failure = std::strerror(errno);
            continue;
        }
        ::fcntl(fd.fd(), F_SETFL, ::fcntl(fd.fd(), F_GETFL) & ~O_NONBLOCK);
        // These limits act on blocking calls, which is why O_NONBLOCK is cleared first. They bound
        // the handshake, reads and writes that follow.
        timeval limit{kTimeoutSeconds, 0};
        ::setsockopt(fd.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        socket = std::move(fd);
        break;
    }
    ::freeaddrinfo(found);
    if (socket.fd() < 0) throw AcmeError("connect " + url.host + ":" + url.port + ": " + failure);
    return socket;
}

// Lets send leave out the server name extension, which may carry only DNS names, not addresses.
bool isAddressLiteral(const std::string& host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (base::iequals(field, name)) return value;
    }
    return {};
}

HttpsUrl HttpsUrl::parse(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.substr(0, scheme.size()) != scheme)
        throw AcmeError("not an https URL: " + std::string(url));
    std::string_view rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    // Without a slash this takes the whole rest, and the target becomes "/".
    std::string_view authority = rest.substr(0, slash);
    HttpsUrl parts;
    parts.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    parts.port = "443";
    // Brackets are handled first, because the colons inside an IPv6 literal would otherwise be
    // taken for the port separator.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) throw AcmeError("bad host in " + std::string(url));
        parts.host = authority.substr(1, close - 1);
        if (authority.size() > close + 1 && authority[close + 1] == ':') {
            parts.port = authority.substr(close + 2);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        parts.host = authority.substr(0, colon);
        parts.port = authority.substr(colon + 1);
    } else {
        parts.host = authority;
    }
    // Also rejects a colon with nothing after it, since that overwrites the default port with an
    // empty string.
    if (parts.host.empty() || parts.port.empty()) {
        throw AcmeError("no host in " + std::string(url));
    }
    return parts;
}

HttpsClient::HttpsClient(const std::string& caFile)
    : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    if (!context_) throw AcmeError("tls: " + sslReason());
    SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
    // With this mode the handshake itself fails when the server's chain does not verify, so send
    // gets no further with such a server.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context_.get());
    // Missing system roots are not an error here; clearing the queue keeps them out of the message
    // for `caFile`, which adds to those roots.
    ERR_clear_error();
    if (!caFile.empty() &&
        SSL_CTX_load_verify_locations(context_.get(), caFile.c_str(), nullptr) != 1) {
        throw AcmeError("ACMECAFile " + caFile + ": no PEM certificate loads (" + sslReason() +
                        ")");
    }
}

HttpsClient::~HttpsClient() = default;

HttpAnswer HttpsClient::send(const HttpAsk& ask) const {
    const HttpsUrl url = HttpsUrl::parse(ask.url);
    base::UniqueFd socket = connectTo(url);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context_.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1) throw AcmeError("tls: " + sslReason());
    if (!isAddressLiteral(url.host)) SSL_set_tlsext_host_name(ssl.get(), url.host.c_str());
    // Ties the certificate to this host. Chain verification alone would accept a valid certificate
    // issued for any other name.
    SSL_set1_host(ssl.get(), url.host.c_str());
    if (SSL_connect(ssl.get()) != 1) {
        // A verification error is preferred because it says what is wrong with the certificate,
        // where the error queue would only say that verification failed.
        const long verified = SSL_get_verify_result(ssl.get());
        std::string why =
            verified != X509_V_OK ? X509_verify_cert_error_string(verified) : sslReason();
        ERR_clear_error();
        throw AcmeError("tls handshake with " + url.host + ":" + url.port + ": " + why);
    }

    std::string request =
        ask.method + " " + url.target + " HTTP/1.1\r\nHost: " +
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
        url.port +
        "\r\nUser-Agent: kelvra-workflow\r\nAccept: */*\r\n"
        "Connection: close\r\n";
    // Only POST announces a body length, so `body` must be empty for the other methods, as it is
    // appended for all of them.
    if (ask.method == "POST") {
        request += "Content-Type: application/jose+json\r\nContent-Length: " +
                   std::to_string(ask.body.size()) + "\r\n";
    }
    request += "\r\n" + ask.body;
    size_t written = 0;
    // Partial writes are not enabled, so success means that the whole request was written and
    // `written` needs no check.
    if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) {
        throw AcmeError("send to " + url.host + ": " + sslReason());
    }

    beast_http::response_parser<beast_http::string_body> parser;
    parser.body_limit(kAnswerLimit);
    // Lets one put call go on from the header into the body instead of stopping between them.
    parser.eager(true);
    // An answer to HEAD may state a Content-Length but has no body; without this the parser would
    // wait for bytes that never come.
    if (ask.method == "HEAD") parser.skip(true);
    // Keeps bytes the parser has not consumed, such as half a header line, until the next read
    // completes them.
    std::string pending;
    char buffer[16 * 1024];
    while (!parser.is_done()) {
        size_t got = 0;
        // A failed read is given to the parser as the end of input. That properly ends a body sent
        // without a length, but is an error while a Content-Length or chunked body is incomplete.
        if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) != 1) {
            ERR_clear_error();
            boost::beast::error_code ec;
            parser.put_eof(ec);
            if (ec || !parser.is_done()) {
                throw AcmeError("the answer of " + url.host + " ended early");
            }
            break;
        }
        pending.append(buffer, got);
        boost::beast::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(pending), ec);
        // need_more only means that the input so far is incomplete, so the loop reads on.
        if (ec && ec != beast_http::error::need_more) {
            throw AcmeError("a malformed answer from " + url.host + ": " + ec.message());
        }
        pending.erase(0, used);
    }
    // Sends the closing alert without waiting for the server's; the answer is already complete, so
    // the result does not matter.
    SSL_shutdown(ssl.get());
    ERR_clear_error();

    HttpAnswer answer;
    const auto& message = parser.get();
    answer.status = int(message.result_int());
    for (const auto& field : message) {
        // Repeated fields stay separate entries in the order received, which is what makes
        // HttpAnswer::header return the first.
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    answer.body = message.body();
    return answer;
}

}  // namespace acme
