#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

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
    bool bodyTooLarge = false;  // the cause is the body limit or the form's limits
    std::string error;          // the cause, when not ok
};

// What one parsed form may hold, query and body together: its number of fields, and the
// bytes of their keys and values. Each field costs memory of its own beyond its text, so a
// small body of many short fields would otherwise cost many times its size.
struct FormLimits {
    int64_t maxFields = 10000;            // MaxFormFields
    int64_t maxBytes = int64_t(1) << 26;  // MaxMemory
};

// Parses "a=1&b=2": "&" separates pairs, "+" is a space; a ";" or an invalid escape fails.
// Past the limits it stops, with the failure marked bodyTooLarge.
FormResult parseQuery(std::string_view text, FormValues& out, const FormLimits& limits = {});

// The standard form parsing: the query string, and for POST, PUT and PATCH a body of type
// application/x-www-form-urlencoded. `request.body` holds what the server read, at most the
// limit; `request.bodyOverLimit` tells whether the client sent more.
FormResult parseForm(const Request& request, const FormLimits& limits, Form& out);

// Multipart parsing of a body of type multipart/form-data, holding at most limits.maxBytes
// bytes of file content in memory; also parses the query string. Only the field count of
// the limits applies to the text fields, which have the room of their own described in
// forms.cpp.
FormResult parseMultipartForm(const Request& request, const FormLimits& limits, Form& out);

}  // namespace http
