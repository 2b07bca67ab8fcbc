/*
 * Parses a header value in one pass from left to right: `Text/HTML; Charset="utf-8"` gives the
 * type "text/html" and the parameter "charset" with the value "utf-8". A cursor over the caller's
 * text hands out tokens and quoted strings, and the parser stops at the first thing that does not
 * fit, setting the error text and returning none.
 */
#include "http/media_type.hpp"

#include "base/ascii.hpp"

namespace http {

namespace {

// Reads the characters of a media type or parameter syntax one at a time.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }

    // The position is not checked here, so callers test atEnd() first.
    char peek() const { return text_[pos_]; }

    bool take(char c) {
        if (atEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    void skipSpace() {
        while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    std::string_view token() {
        // An empty result means no token character stood here and the position has not moved; the
        // parser takes that as an error.
        size_t start = pos_;
        while (!atEnd() && base::isTokenChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // After the opening quotation mark: the unquoted text up to the closing one.
    std::optional<std::string> quotedRest() {
        std::string out;
        while (!atEnd()) {
            char c = text_[pos_++];
            if (c == '"') return out;
            // A backslash makes the next character literal, so `a\"b"` yields a"b. The control
            // character test below applies to escaped characters as well.
            if (c == '\\') {
                if (atEnd()) break;
                c = text_[pos_++];
            }
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) break;
            out.push_back(c);
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::optional<MediaType> parseMediaType(std::string_view text, std::string& error) {
    Cursor in(text);
    MediaType out;
    in.skipSpace();
    std::string_view type = in.token();
    if (type.empty()) {
        // An empty value or one starting with ";" has no type at all, while "/html" has a
        // malformed one.
        error = in.atEnd() || in.peek() == ';' ? "mime: no media type" : "mime: invalid media type";
        return std::nullopt;
    }
    out.type = base::lowerCase(type);
    // The subtype is optional because a disposition such as "attachment" is a single token.
    if (in.take('/')) {
        std::string_view subtype = in.token();
        if (subtype.empty()) {
            error = "mime: invalid media type";
            return std::nullopt;
        }
        out.type.push_back('/');
        out.type.append(base::lowerCase(subtype));
    }
    in.skipSpace();
    if (!in.atEnd() && in.peek() != ';') {
        error = "mime: invalid media type";
        return std::nullopt;
    }
    while (in.take(';')) {
        in.skipSpace();
        // Empty parameters are skipped, as in "a/b;;c=d" or after a trailing ";".
        if (in.atEnd() || in.peek() == ';') continue;
        std::string name = base::lowerCase(in.token());
        in.skipSpace();
        if (name.empty() || !in.take('=')) {
            error = "mime: invalid media parameter";
            return std::nullopt;
        }
        in.skipSpace();
        // Being optional, this tells `a=""`, a valid empty value, from `a=`, which is an error.
        std::optional<std::string> value;
        if (in.take('"')) {
            value = in.quotedRest();
        } else if (std::string_view t = in.token(); !t.empty()) {
            value = std::string(t);
        }
        in.skipSpace();
        if (!value || (!in.atEnd() && in.peek() != ';')) {
            error = "mime: invalid media parameter";
            return std::nullopt;
        }
        // The name is already in lower case here, so "A=1; a=2" counts as a repeat.
        if (out.param(name)) {
            error = "mime: duplicate parameter name";
            return std::nullopt;
        }
        out.params.emplace_back(std::move(name), std::move(*value));
    }
    return out;
}

}  // namespace http
