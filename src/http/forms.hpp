#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// The parsed form of one request.
struct Form {
    FormValues query;  // from the query string
    FormValues body;   // from an urlencoded or multipart body (text fields)

    // The first value of a field: body values come before query values.
    std::optional<std::string_view> first(std::string_view name) const;

    void clear() {
        query.clear();
        body.clear();
    }
};

struct FormResult {
    bool ok = true;
    bool bodyTooLarge = false;  // the cause is the body limit
    std::string error;          // the cause, when not ok
};

// Parses "a=1&b=2": "&" separates pairs, "+" is a space; a ";" or an invalid escape fails.
FormResult parseQuery(std::string_view text, FormValues& out);

// The standard form parsing: the query string, and for POST, PUT and PATCH a body of type
// application/x-www-form-urlencoded. `request.body` holds what the server read, at most the
// limit; `request.bodyOverLimit` tells whether the client sent more.
FormResult parseForm(const Request& request, Form& out);

// Multipart parsing of a body of type multipart/form-data, holding at most maxMemory bytes
// of file content in memory; also parses the query string.
FormResult parseMultipartForm(const Request& request, int64_t maxMemory, Form& out);

}  // namespace web
