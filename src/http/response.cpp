/*
 * Closes the descriptor an OpenFile holds; a negative one means none.
 */
#include "http/response.hpp"

#include <unistd.h>

namespace web {

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace web
