#include "net/transport.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

namespace net {

namespace {

// A fixed send buffer (the kernel doubles it) lets a cached file or the first stretch of a
// large one leave in one call instead of waiting for the autotuned buffer to grow: on
// loopback this took the 90 KiB file from 64k to 100k answers/s and the 1 MiB one from 10k to
// 18k. It bounds a connection to about 512 KiB in flight, ample for the networks a service
// front sits on; memory is taken only by bytes actually queued. Smaller answers leave in one
// call anyway, so a connection that never sends a large one is spared the system call.
constexpr int kSendBufferBytes = 256 * 1024;

IoResult outcome(ssize_t n, Io wait) {
    if (n > 0) return {Io::done, size_t(n)};
    if (n == 0) return {Io::end};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {wait};
    return {Io::failed};
}

}  // namespace

PlainTransport::PlainTransport(runtime::EventLoop& loop, base::UniqueFd socket)
    : socket_(std::move(socket)), watch_(loop, socket_.fd()) {}

IoResult PlainTransport::read(char* into, size_t size) {
    for (;;) {
        const ssize_t n = watch_.recv(into, size);
        if (n < 0 && errno == EINTR) continue;
        return outcome(n, Io::wantRead);
    }
}

IoResult PlainTransport::peek(char* into, size_t size) {
    for (;;) {
        const ssize_t n = watch_.peek(into, size);
        if (n < 0 && errno == EINTR) continue;
        return outcome(n, Io::wantRead);
    }
}

IoResult PlainTransport::write(std::span<const std::string_view> pieces, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
        ssize_t n;
        if (pieces.size() == 1 || pieces[1].empty()) {
            // One piece goes with send(2), cheaper than sendmsg(2).
            n = watch_.send(pieces[0].data(), pieces[0].size(), flags);
        } else {
            iovec parts[4];
            size_t count = 0;
            for (std::string_view piece : pieces) {
                if (count == std::size(parts)) break;
                parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            n = watch_.sendmsg(message, flags);
        }
        if (n < 0 && errno == EINTR) continue;
        return outcome(n, Io::wantWrite);
    }
}

IoResult PlainTransport::sendFile(int file, uint64_t offset, uint64_t count) {
    for (;;) {
        off_t at = off_t(offset);
        const ssize_t n = watch_.sendfile(file, at, size_t(count));
        if (n < 0 && errno == EINTR) continue;
        return outcome(n, Io::wantWrite);
    }
}

void PlainTransport::shutdown() {
    ::shutdown(socket_.fd(), SHUT_WR);
}

void PlainTransport::expectLargeWrites() {
    if (largeSendBuffer_) return;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    largeSendBuffer_ = true;
}

}  // namespace net
