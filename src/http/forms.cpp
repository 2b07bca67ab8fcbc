#include "http/forms.hpp"

#include "base/ascii.hpp"
#include "http/media_type.hpp"

#include <algorithm>

namespace http {

namespace {

constexpr std::string_view kBodyTooLarge = "http: request body too large";
constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";

// Text fields of a multipart body may use this much beyond maxMemory, so that files held in
// memory do not starve the small fields that follow them.
constexpr int64_t kTextFieldAllowance = int64_t(10) << 20;

FormResult failure(std::string error) {
    return FormResult{false, false, std::move(error)};
}

FormResult tooLarge() {
    return FormResult{false, true, std::string(kBodyTooLarge)};
}

// Counts the fields of one form, query and body together, against its limits.
class FormBudget {
public:
    explicit FormBudget(const FormLimits& limits)
        : limits_(limits), bytesLeft_(std::max<int64_t>(limits.maxBytes, 0)) {}

    // One more field; false when the form has all the fields it may have.
    bool takeField() {
        if (fields_ >= limits_.maxFields) {
            overrun_ = "form has more than " + std::to_string(limits_.maxFields) + " fields";
            return false;
        }
        ++fields_;
        return true;
    }

    // One more field holding this much text; false when it does not fit.
    bool take(size_t keyBytes, size_t valueBytes) {
        if (!takeField()) return false;
        const auto bytes = int64_t(keyBytes + valueBytes);
        if (bytes > bytesLeft_) {
            overrun_ = "form fields hold more than " + std::to_string(limits_.maxBytes) + " bytes";
            return false;
        }
        bytesLeft_ -= bytes;
        return true;
    }

    FormResult overrun() const { return FormResult{false, true, overrun_}; }

private:
    FormLimits limits_;
    int64_t fields_ = 0;
    int64_t bytesLeft_;
    std::string overrun_;
};

// The first failure decides the answer: the body's, then the query's.
FormResult firstFailure(FormResult body, FormResult query) {
    return body.ok ? query : body;
}

// The text in double quotes with every byte outside printable ASCII escaped, so that a cause
// quoting client input stays one clean log line.
std::string quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(ch);
        } else {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    out.push_back('"');
    return out;
}

// Decodes one query component: "+" is a space, "%XX" the byte XX.
bool unescapeComponent(std::string_view in, std::string& out, std::string& error) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            int hi = i + 1 < in.size() ? base::hexValue(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? base::hexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                error = "invalid URL escape " + quoted(in.substr(i, 3));
                return false;
            }
            out.push_back(char(hi * 16 + lo));
            i += 2;
        }
    }
    return true;
}

bool takesFormBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// The pairs of a query or an urlencoded body, counted against the form's budget.
FormResult parsePairs(std::string_view text, FormValues& out, FormBudget& budget) {
    // Every well-formed pair is kept; the first fault is reported.
    FormResult result;
    auto note = [&](std::string error) {
        if (result.ok) result = failure(std::move(error));
    };
    std::string key;
    std::string value;
    std::string error;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            note("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!unescapeComponent(pair.substr(0, eq), key, error) ||
            !unescapeComponent(rawValue, value, error)) {
            note(std::move(error));
            continue;
        }
        if (!budget.take(key.size(), value.size())) return budget.overrun();
        out.emplace_back(key, value);
    }
    return result;
}

FormResult parseUrlencodedBody(const Request& request, FormBudget& budget, FormValues& out) {
    std::string_view contentType = request.headers.get("Content-Type");
    // Without a type the body is opaque bytes, not a form.
    if (contentType.empty()) return {};
    std::string error;
    std::optional<MediaType> media = parseMediaType(contentType, error);
    if (!media) return failure(std::move(error));
    if (media->type != "application/x-www-form-urlencoded") return {};
    // A cut-off body would yield a wrong last pair; read none of it.
    if (request.bodyOverLimit) return tooLarge();
    return parsePairs(request.bodyBytes(), out, budget);
}

// One delimiter line of a multipart body.
struct Delimiter {
    size_t next;  // where the part after it begins
    bool last;    // the close delimiter
};

// Whether the dash-boundary matched at pos ends a delimiter line: "--" (close delimiter) or
// transport padding and CRLF. Anything else makes the match part of the content.
std::optional<Delimiter> delimiterAt(std::string_view body, size_t pos, size_t length) {
    size_t i = pos + length;
    if (body.substr(i, 2) == "--") return Delimiter{body.size(), true};
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (body.substr(i, 2) == "\r\n") return Delimiter{i + 2, false};
    return std::nullopt;
}

// Splits a part's header block (lines ending in CRLF, folded lines joined) and returns the
// Content-Disposition value; false when a line is not a header field.
bool findDisposition(std::string_view block, std::optional<std::string>& disposition) {
    bool inDisposition = false;
    bool haveField = false;
    while (!block.empty()) {
        size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end + 2);
        if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) return false;
        if (line.front() == ' ' || line.front() == '\t') {
            if (!haveField) return false;
            size_t text = line.find_first_not_of(" \t");
            if (inDisposition && text != std::string_view::npos) {
                disposition->push_back(' ');
                disposition->append(line.substr(text));
            }
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        haveField = true;
        inDisposition = !disposition && base::iequals(name, "Content-Disposition");
        if (inDisposition) {
            std::string_view value = line.substr(colon + 1);
            size_t start = value.find_first_not_of(" \t");
            disposition.emplace(start == std::string_view::npos ? std::string_view()
                                                                : value.substr(start));
        }
    }
    if (disposition) {
        size_t last = disposition->find_last_not_of(" \t");
        disposition->resize(last == std::string::npos ? 0 : last + 1);
    }
    return true;
}

// Walks a multipart/form-data body part by part (RFC 2046 delimiters, RFC 7578 fields) and
// keeps its text fields; file content stays in the body and only counts against the budget.
class MultipartReader {
public:
    MultipartReader(std::string_view body,
                    std::string_view boundary,
                    int64_t maxMemory,
                    FormBudget& budget)
        : body_(body),
          budget_(budget),
          delimiter_("\r\n--" + std::string(boundary)),
          fileBudget_(std::max<int64_t>(maxMemory, 0)),
          textBudget_(fileBudget_ + kTextFieldAllowance) {}

    FormResult read(FormValues& out) {
        std::string_view dashBoundary = std::string_view(delimiter_).substr(2);
        std::optional<Delimiter> d;
        if (body_.starts_with(dashBoundary)) d = delimiterAt(body_, 0, dashBoundary.size());
        size_t from = 0;
        while (!d) {
            size_t p = body_.find(delimiter_, from);
            if (p == std::string_view::npos) return failure("multipart: missing opening boundary");
            d = delimiterAt(body_, p + 2, dashBoundary.size());
            from = p + 1;
        }
        while (!d->last) {
            size_t start = d->next;
            size_t end = start;
            for (;; ++end) {
                end = body_.find(delimiter_, end);
                if (end == std::string_view::npos) {
                    return failure("multipart: missing closing boundary");
                }
                d = delimiterAt(body_, end + 2, dashBoundary.size());
                if (d) break;
            }
            FormResult part = readPart(body_.substr(start, end - start), out);
            if (!part.ok) return part;
        }
        return {};
    }

private:
    FormResult readPart(std::string_view part, FormValues& out) {
        std::string_view headers;
        std::string_view content;
        if (part.starts_with("\r\n")) {
            content = part.substr(2);
        } else if (size_t blank = part.find("\r\n\r\n"); blank != std::string_view::npos) {
            headers = part.substr(0, blank + 2);
            content = part.substr(blank + 4);
        } else if (part.ends_with("\r\n")) {
            headers = part;  // a part of headers only: its value is empty
        } else if (!part.empty()) {
            return failure("multipart: unterminated part header");
        }

        std::optional<std::string> dispositionText;
        if (!findDisposition(headers, dispositionText)) {
            return failure("multipart: malformed part header");
        }
        // Parts that are not named form fields have no place in the form.
        if (!dispositionText) return {};
        std::string error;
        std::optional<MediaType> disposition = parseMediaType(*dispositionText, error);
        if (!disposition) return failure("multipart: malformed Content-Disposition");
        const std::string* name = disposition->param("name");
        if (disposition->type != "form-data" || !name || name->empty()) return {};

        const auto size = static_cast<int64_t>(content.size());
        if (isFile(*disposition)) {
            // A file that does not fit would not be held in memory; there is nothing to count.
            if (size <= fileBudget_) {
                fileBudget_ -= size;
                textBudget_ -= size;
            }
            return {};
        }
        if (size > textBudget_) return failure("multipart: message too large");
        // Text fields have the room above; only their number counts here.
        if (!budget_.takeField()) return budget_.overrun();
        textBudget_ -= size;
        out.emplace_back(*name, content);
        return {};
    }

    static bool isFile(const MediaType& disposition) {
        const std::string* filename = disposition.param("filename");
        const std::string* extended = disposition.param("filename*");
        return (filename && !filename->empty()) || (extended && !extended->empty());
    }

    std::string_view body_;
    FormBudget& budget_;
    std::string delimiter_;  // CRLF "--" boundary
    int64_t fileBudget_;
    int64_t textBudget_;
};

FormResult parseMultipartBody(const Request& request,
                              int64_t maxMemory,
                              FormBudget& budget,
                              FormValues& out) {
    std::string_view contentType = request.headers.get("Content-Type");
    if (contentType.empty()) return failure(std::string(kNotMultipart));
    std::string error;
    std::optional<MediaType> media = parseMediaType(contentType, error);
    if (!media) return failure(std::move(error));
    if (media->type != "multipart/form-data") return failure(std::string(kNotMultipart));
    const std::string* boundary = media->param("boundary");
    if (!boundary || boundary->empty()) {
        return failure("no multipart boundary param in Content-Type");
    }
    // Header values never hold line breaks; a boundary with one could never delimit a part.
    if (boundary->find_first_of("\r\n") != std::string::npos) {
        return failure("multipart: invalid boundary");
    }
    if (request.bodyOverLimit) return tooLarge();
    return MultipartReader(request.bodyBytes(), *boundary, maxMemory, budget).read(out);
}

}  // namespace

std::optional<std::string_view> Form::first(std::string_view name) const {
    for (const FormValues* values : {&body, &query}) {
        for (const auto& [key, value] : *values) {
            if (key == name) return value;
        }
    }
    return std::nullopt;
}

FormResult parseQuery(std::string_view text, FormValues& out, const FormLimits& limits) {
    FormBudget budget(limits);
    return parsePairs(text, out, budget);
}

FormResult parseForm(const Request& request, const FormLimits& limits, Form& out) {
    out.clear();
    FormBudget budget(limits);
    FormResult body;
    if (takesFormBody(request.method)) body = parseUrlencodedBody(request, budget, out.body);
    return firstFailure(std::move(body), parsePairs(request.rawQuery, out.query, budget));
}

FormResult parseMultipartForm(const Request& request, const FormLimits& limits, Form& out) {
    out.clear();
    FormBudget budget(limits);
    FormResult body = parseMultipartBody(request, limits.maxBytes, budget, out.body);
    return firstFailure(std::move(body), parsePairs(request.rawQuery, out.query, budget));
}

}  // namespace http
