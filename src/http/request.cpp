/*
 * Maps a spooled body's file into memory for reading and unmaps it on destruction.
 */
#include "http/request.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace http {

SpooledBody::SpooledBody(int fd, size_t size) : file_(fd), size_(size) {
    // mmap rejects a zero length.
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_.fd(), 0);
    if (p != MAP_FAILED) data_ = p;
}

SpooledBody::~SpooledBody() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace http
