#pragma once

#include "http/response.hpp"

#include <optional>
#include <string>
#include <string_view>

// A field of an answer as its head sends it: from the header list, else from the lines the
// answer carries rendered. nullopt when neither has it.
inline std::optional<std::string> findAnswerField(const http::Response& response,
                                                  std::string_view name) {
    if (const std::string* value = response.headers.find(name)) return *value;
    std::optional<std::string> found;
    response.forEachRenderedField([&](std::string_view n, std::string_view v) {
        if (!found && base::iequals(n, name)) found = std::string(v);
    });
    return found;
}

// The field's value, or the empty text.
inline std::string answerField(const http::Response& response, std::string_view name) {
    return findAnswerField(response, name).value_or("");
}

inline bool hasAnswerField(const http::Response& response, std::string_view name) {
    return findAnswerField(response, name).has_value();
}
