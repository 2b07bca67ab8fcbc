#include "protocols/h2/output_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace h2 {

namespace {

// The least room taken at once: a HEADERS frame and a small DATA frame fit it.
constexpr size_t kFirstCapacity = 4096;

}  // namespace

void OutputBuffer::reserve(size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<char[]> grown(new char[n]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = n;
}

void OutputBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

char* OutputBuffer::extend(size_t n) {
    if (capacity_ - size_ < n) reserve(std::max({kFirstCapacity, capacity_ * 2, size_ + n}));
    char* at = data_.get() + size_;
    size_ += n;
    return at;
}

void OutputBuffer::release() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace h2
