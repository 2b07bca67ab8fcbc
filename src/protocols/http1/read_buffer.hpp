#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

namespace http1 {

// What a connection has read and not parsed yet: the parsed bytes leave at the front, a read
// goes into the room at the back. The storage stays for the connection's next requests. When
// the room is short, what is left moves to the front, or the storage doubles.
class ReadBuffer {
public:
    // The least room a read is given, and the most it takes at once.
    static constexpr size_t kLeastRead = 512;
    static constexpr size_t kMostRead = 65536;

    size_t size() const { return end_ - begin_; }

    std::span<char> bytes() { return {storage_.get() + begin_, size()}; }

    // Drops the first `n` bytes.
    void consume(size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    void clear() { begin_ = end_ = 0; }

    // The room at the back for a read, of at least `least` bytes and at most kMostRead.
    std::span<char> room(size_t least = kLeastRead) {
        if (capacity_ - end_ < least) makeRoom(least);
        return {storage_.get() + end_, std::min(capacity_ - end_, kMostRead)};
    }

    // `n` bytes were read into the room.
    void commit(size_t n) { end_ += n; }

private:
    // Out of line, so the usual room() is a comparison where it is called.
    void makeRoom(size_t least);

    std::unique_ptr<char[]> storage_;
    size_t capacity_ = 0;
    size_t begin_ = 0;  // the first byte not parsed
    size_t end_ = 0;    // past the last byte read
};

}  // namespace http1
