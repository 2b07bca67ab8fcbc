#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace h2 {

// The bytes a session produces for the wire, in order. Room is handed out uncleared, so a file's
// bytes are read straight into place after their frame's header, with no copy in between.
class OutputBuffer {
public:
    std::string_view view() const { return {data_.get(), size_}; }

    size_t size() const { return size_; }

    bool empty() const { return size_ == 0; }

    // Whether it holds memory, used or not.
    bool holdsMemory() const { return capacity_ > 0; }

    // Room for `n` bytes in all, taken at once instead of doubling up to it.
    void reserve(size_t n);
    void append(std::string_view bytes);
    // `n` more bytes at the end, to be written through the pointer before they are read.
    char* extend(size_t n);

    // Drops the bytes past the first `n`.
    void truncate(size_t n) { size_ = n; }

    void clear() { size_ = 0; }

    // Gives the memory back: an idle connection holds none.
    void release();

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace h2
