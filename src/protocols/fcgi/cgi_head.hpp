#pragma once

#include "http/response.hpp"

#include <string>

namespace fcgi {

// The head of an answer as a FastCGI responder gives it to the web server in front (the CGI
// form): a Status line, then the handler's header lines and the body's length as an HTTP/1.1
// head carries them, in place of what `out` held. No Date and no Connection: those belong to
// the web server's own connection.
void composeCgiHead(std::string& out, const http::Response& response);

}  // namespace fcgi
