#pragma once

#include "http/request.hpp"

#include <string_view>

namespace fcgi {

// What the PARAMS stream of a FastCGI request came to.
struct CgiParamsResult {
    bool parsed = true;        // false: the stream is not name-value pairs
    std::string_view refusal;  // set: the request is answered 400 with this detail instead
};

// Fills the request from the CGI meta-variables of its complete PARAMS stream: REQUEST_METHOD;
// REQUEST_URI as the raw target (refused when it holds a fragment; else SCRIPT_NAME, PATH_INFO and
// QUERY_STRING), its path percent-decoded; QUERY_STRING as the raw query; CONTENT_TYPE and
// CONTENT_LENGTH, which also give the body's length; each HTTP_* variable as a header field
// (HTTP_ACCEPT_ENCODING is Accept-Encoding) and HTTP_HOST as the host; REMOTE_ADDR with REMOTE_PORT
// as the client's address (`peer` without them); HTTPS; SERVER_PROTOCOL. Other variables are passed
// over.
CgiParamsResult requestFromParams(std::string_view params,
                                  std::string_view peer,
                                  http::Request& request);

}  // namespace fcgi
