/*
 * Gains room behind the unparsed bytes when room() finds too little, by moving or reallocating;
 * either way, spans handed out earlier no longer match the buffer.
 */
#include "protocols/http1/read_buffer.hpp"

#include <cstring>

namespace http1 {

void ReadBuffer::makeRoom(size_t least) {
    const size_t held = size();
    if (capacity_ - held >= least) {
        // Source and target may overlap, which memcpy does not allow.
        std::memmove(storage_.get(), storage_.get() + begin_, held);
    } else {
        const size_t capacity = std::max(2 * capacity_, held + least);
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (held > 0) std::memcpy(grown.get(), storage_.get() + begin_, held);
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
}

}  // namespace http1
