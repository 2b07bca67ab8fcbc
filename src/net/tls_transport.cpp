#include "net/tls_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace net {

namespace {

// The largest plaintext of one record: a gathered answer leaves in pieces of this size from
// one buffer per thread, never one per connection.
constexpr size_t kRecordBytes = 16 * 1024;

char* recordBuffer() {
    thread_local char buffer[kRecordBytes];
    return buffer;
}

runtime::EventLoop::Watch& watchOf(BIO* bio) {
    return *static_cast<runtime::EventLoop::Watch*>(BIO_get_data(bio));
}

// How this thread's next records leave: with MSG_MORE while more follow at once, so the kernel
// sends them in full segments instead of a segment, a wake-up and a delivery per record.
thread_local int recordFlags = MSG_NOSIGNAL;

// Records written meanwhile leave with `more` (see recordFlags).
class RecordsFollow {
public:
    explicit RecordsFollow(bool more) { recordFlags = MSG_NOSIGNAL | (more ? MSG_MORE : 0); }

    ~RecordsFollow() { recordFlags = MSG_NOSIGNAL; }

    RecordsFollow(const RecordsFollow&) = delete;
    RecordsFollow& operator=(const RecordsFollow&) = delete;
};

int watchWrite(BIO* bio, const char* data, size_t size, size_t* written) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = watchOf(bio).send(data, size, recordFlags);
    if (n >= 0) {
        *written = size_t(n);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
}

int watchRead(BIO* bio, char* into, size_t size, size_t* read) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = watchOf(bio).recv(into, size);
    if (n > 0) {
        *read = size_t(n);
        return 1;
    }
    if (n == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_read(bio);
    }
    return 0;
}

long watchControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // every write went straight to the socket
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) ? 1 : 0;
        default:
            return 0;
    }
}

int watchCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// A BIO whose reads and writes are the watch's socket calls.
const BIO_METHOD* watchMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "watch");
        BIO_meth_set_write_ex(m, watchWrite);
        BIO_meth_set_read_ex(m, watchRead);
        BIO_meth_set_ctrl(m, watchControl);
        BIO_meth_set_create(m, watchCreate);
        return m;
    }();
    return method;
}

// The end of a wait that began now: `until`, or sooner by `eachWait`.
runtime::EventLoop::Clock::time_point waitDeadline(runtime::EventLoop::Clock::time_point until,
                                                   std::chrono::seconds eachWait) {
    if (eachWait.count() <= 0) return until;
    return std::min(until, runtime::EventLoop::Clock::now() + eachWait);
}

// SSL_get_error reads the thread's error queue, which must be empty before each TLS call; it
// nearly always is, and emptying an empty one costs more than looking.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// How often a handshake waiting for its certificate to be obtained asks again.
constexpr auto kCertificatePoll = std::chrono::milliseconds(20);

// A certificate authority's validation (RFC 8737) ends with the handshake.
bool isValidation(SSL* ssl) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    return std::string_view(reinterpret_cast<const char*>(protocol), length) == "acme-tls/1";
}

}  // namespace

TlsTransport::TlsTransport(runtime::EventLoop& loop, base::UniqueFd socket, const TlsContext& tls)
    : socket_(std::move(socket)), watch_(loop, socket_.fd()), tls_(tls) {}

TlsTransport::~TlsTransport() {
    SSL_free(ssl_);
}

runtime::Task<size_t> TlsTransport::peek(
    char* into, size_t size, size_t seen, Clock::time_point until, std::chrono::seconds eachWait) {
    for (;;) {
        const ssize_t n = watch_.peek(into, size);
        if (n > 0 && size_t(n) > seen) co_return size_t(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return 0;
        if (!co_await watch_.moreReady(waitDeadline(until, eachWait))) co_return 0;
    }
}

runtime::Task<bool> TlsTransport::handshake(Clock::time_point until,
                                            std::chrono::seconds eachWait) {
    ssl_ = tls_.newConnection();
    if (!ssl_) co_return false;
    BIO* bio = BIO_new(watchMethod());
    if (!bio) co_return false;
    BIO_set_data(bio, &watch_);
    SSL_set_bio(ssl_, bio, bio);  // one reference serves both directions
    SSL_set_accept_state(ssl_);
    for (;;) {
        clearErrors();
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            if (isValidation(ssl_)) {
                shutdown();
                co_return false;
            }
            peerSubject_ = tls_.verifiedPeerSubject(ssl_);
            co_return true;
        }
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_CLIENT_HELLO_CB:
                if (Clock::now() >= until) co_return false;
                co_await loop().sleepFor(kCertificatePoll);
                break;
            case SSL_ERROR_WANT_READ:
                if (!co_await watch_.readReady(waitDeadline(until, eachWait))) co_return false;
                break;
            case SSL_ERROR_WANT_WRITE:
                if (!co_await watch_.writeReady(waitDeadline(until, eachWait))) co_return false;
                break;
            default:
                ERR_clear_error();
                co_return false;
        }
    }
}

std::string_view TlsTransport::applicationProtocol() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return {reinterpret_cast<const char*>(protocol), length};
}

void TlsTransport::sendPlain(std::string_view bytes) {
    watch_.send(bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(socket_.fd(), SHUT_WR);
}

IoResult TlsTransport::outcome(int result, size_t bytes) {
    if (result == 1) return {Io::done, bytes};
    const int error = SSL_get_error(ssl_, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return {Io::wantRead};
        case SSL_ERROR_WANT_WRITE:
            return {Io::wantWrite};
        case SSL_ERROR_ZERO_RETURN:
            return {Io::end};
        default:
            ERR_clear_error();
            if (error == SSL_ERROR_SYSCALL && errno == 0) return {Io::end};
            if (errno == 0) errno = EPROTO;
            return {Io::failed};
    }
}

IoResult TlsTransport::read(char* into, size_t size) {
    clearErrors();
    errno = 0;
    size_t n = 0;
    const int result = SSL_read_ex(ssl_, into, size, &n);
    return outcome(result, n);
}

IoResult TlsTransport::write(std::span<const std::string_view> pieces, bool more) {
    // Pieces that fit one record are copied together, so a head and a small body leave as one
    // record; a retry after a wait copies the same bytes again, as OpenSSL asks.
    const char* data = nullptr;
    size_t size = 0;
    size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    if (pieces.size() > 1 && total <= kRecordBytes) {
        char* buffer = recordBuffer();
        for (std::string_view piece : pieces) {
            if (piece.empty()) continue;  // an empty view may have no storage at all
            std::memcpy(buffer + size, piece.data(), piece.size());
            size += piece.size();
        }
        data = buffer;
    } else {
        for (std::string_view piece : pieces) {
            if (piece.empty()) continue;
            data = piece.data();
            size = piece.size();
            break;
        }
    }
    if (size == 0) return {Io::done, 0};
    clearErrors();
    errno = 0;
    size_t n = 0;
    const RecordsFollow records(more);
    const int result = SSL_write_ex(ssl_, data, size, &n);
    return outcome(result, n);
}

namespace {

// A file region goes out in bursts of records, each burst read at once into a buffer of the
// thread's. A static one: a heap buffer of this size (mapped by malloc, its bytes 16 past a page
// boundary) made the reads and copies a quarter slower.
constexpr size_t kBurstBytes = 256 * 1024;

char* burstBuffer() {
    thread_local char buffer[kBurstBytes];
    return buffer;
}

}  // namespace

IoResult TlsTransport::sendFile(int file, uint64_t offset, uint64_t count) {
    char* buffer = burstBuffer();
    const size_t want = size_t(std::min<uint64_t>(count, kBurstBytes));
    ssize_t got;
    do {
        got = ::pread(file, buffer, want, off_t(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {Io::failed};
    if (got == 0) return {Io::end};  // the file shrank under us
    // One record a call (writes may be partial); a retry after a wait reads the same bytes
    // again, as OpenSSL asks. The region's last record leaves at once.
    clearErrors();
    errno = 0;
    const size_t size = size_t(got);
    const RecordsFollow records(false);  // back to no MSG_MORE, however the burst ends
    size_t sent = 0;
    int result = 1;
    while (sent < size) {
        recordFlags = MSG_NOSIGNAL;
        if (size < count || size - sent > kRecordBytes) recordFlags |= MSG_MORE;
        size_t n = 0;
        result = SSL_write_ex(ssl_, buffer + sent, size - sent, &n);
        if (result != 1) break;
        sent += n;
    }
    if (sent > 0) return {Io::done, sent};
    return outcome(result, 0);
}

void TlsTransport::shutdown() {
    clearErrors();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(socket_.fd(), SHUT_WR);
}

}  // namespace net
