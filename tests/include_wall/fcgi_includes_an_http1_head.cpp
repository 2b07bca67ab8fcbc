// FastCGI and HTTP/1.1 are siblings under protocols/: neither sees the other.
#include "protocols/http1/request_head.hpp"
