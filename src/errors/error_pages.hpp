#pragma once

#include "http/context.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace errors {

// The error handler table: status code text ("404") to that code's HTML error page. Filled
// before serving and read without locks afterwards; each page is built once, when registered.
class ErrorPages {
public:
    // Registers (or replaces) the page of `code`, a decimal status code text. The title is
    // inserted as escaped text, the fragment as HTML. Throws std::invalid_argument when
    // `code` is not a status code.
    void add(std::string_view code, std::string_view title, std::string_view fragment);

    // Adds the built-in pages of 401 to 504, each only where no page is registered yet.
    void registerDefaults();

    bool has(std::string_view code) const { return find(code) != nullptr; }

    // Answers the request with the page of `code`, else of "503", else of "500": that key's
    // status (unless a status is already written), Content-Type text/html, the page as body.
    // Returns the status of the page's key, for the caller's access line. The answer refers
    // to the page without owning it: the table outlives every answer given from it.
    int answer(std::string_view code, http::Context& ctx) const;

private:
    struct Page {
        int status = 0;
        std::unique_ptr<const std::string> html;  // null while no page is registered
        std::string fields;                       // the head lines of an answer of the page alone
    };

    static constexpr int kFirstCode = 100;
    static constexpr int kLastCode = 999;

    // The page of a three-digit code text, or nullptr.
    const Page* find(std::string_view code) const;

    // Indexed by code, so a lookup per answer is a parse of three digits.
    std::array<Page, kLastCode - kFirstCode + 1> pages_;
};

}  // namespace errors
