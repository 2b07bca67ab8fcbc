/*
 * Masks the user information and the secret-looking query values of a URL and copies the rest
 * unchanged. redactUrlSecrets works from left to right on offsets into the one input:
 * authorityStart and hostStart bound the user information, hostEnd closes the host, and
 * redactQuery rewrites what lies between "?" and "#". Nothing is decoded or validated.
 */
#include "base/url_secrets.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <array>

namespace base {
namespace {

// Matched as substrings of the lower-cased name, so entries must be lower case. "key" covers
// "api_key" but also "monkey".
constexpr std::array<std::string_view, 5> kSecretParameterWords = {
    "pass", "pwd", "secret", "token", "key"};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isSchemeChar(char c) {
    return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Where the authority starts: after "scheme://", or at the start when there is no scheme.
size_t authorityStart(std::string_view url) {
    const size_t marker = url.find("://");
    if (marker == std::string_view::npos || marker == 0 || !isLetter(url[0])) return 0;
    for (size_t i = 1; i < marker; ++i) {
        if (!isSchemeChar(url[i])) return 0;
    }
    return marker + 3;
}

// A host list as database URLs write it ("db", "db:27017", "a:1,b:2", "[::1]:80"); an "@"
// followed by anything else ("a@b.com&x=1" in a query) does not end user information.
bool isHostList(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool hostChar = isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' ||
                              c == '~' || c == '%' || c == ':' || c == '[' || c == ']' || c == ',';
        if (!hostChar) return false;
    }
    return true;
}

size_t hostEnd(std::string_view url, size_t from) {
    const size_t end = url.find_first_of("/?#", from);
    return end == std::string_view::npos ? url.size() : end;
}

// Where the host starts: just after the last "@" that a host list follows, or `start`.
size_t hostStart(std::string_view url, size_t start) {
    // Searching from the end masks a password that itself holds "@": in "u:p@ss@db/x" the host is
    // "db". When at is 0 the search must stop, since at - 1 would wrap and start over from the
    // end.
    for (size_t at = url.rfind('@'); at != std::string_view::npos && at >= start;
         at = at == 0 ? std::string_view::npos : url.rfind('@', at - 1)) {
        if (isHostList(url.substr(at + 1, hostEnd(url, at + 1) - at - 1))) return at + 1;
    }
    return start;
}

bool isSecretParameter(std::string_view name) {
    const std::string lower = lowerCase(name);
    for (const std::string_view word : kSecretParameterWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// The query ("a=1&password=x;b=2", without "?" and fragment) with the secret values replaced.
std::string redactQuery(std::string_view query) {
    std::string out;
    size_t begin = 0;
    while (begin <= query.size()) {
        const size_t end = std::min(query.find_first_of("&;", begin), query.size());
        const std::string_view parameter = query.substr(begin, end - begin);
        const size_t equals = parameter.find('=');
        // Only the first "=" separates name and value, so all of "a=b" in "token=a=b" is replaced.
        // A parameter without "=" is kept.
        if (equals != std::string_view::npos && isSecretParameter(parameter.substr(0, equals))) {
            out.append(parameter.substr(0, equals + 1)).append(kRedactedSecret);
        } else {
            out.append(parameter);
        }
        if (end == query.size()) break;
        // The separator is copied as found, so "&" and ";" both survive.
        out.push_back(query[end]);
        begin = end + 1;
    }
    return out;
}

}  // namespace

std::string redactUrlSecrets(std::string_view url) {
    const size_t start = authorityStart(url);
    const size_t host = hostStart(url, start);
    std::string out(url.substr(0, start));
    // User name and password are replaced together by one mark.
    if (host != start) out.append(kRedactedSecret).push_back('@');

    const size_t afterHost = hostEnd(url, host);
    const size_t question = url.find('?', afterHost);
    const size_t fragment = url.find('#', afterHost);
    // npos is the largest size_t, so without a fragment any "?" found comes before it. A "?" after
    // "#" belongs to the fragment and starts no query.
    if (question == std::string_view::npos || question > fragment) {
        out.append(url.substr(host));
        return out;
    }
    const size_t queryEnd = fragment == std::string_view::npos ? url.size() : fragment;
    out.append(url.substr(host, question + 1 - host));
    out.append(redactQuery(url.substr(question + 1, queryEnd - question - 1)));
    out.append(url.substr(queryEnd));
    return out;
}

}  // namespace base
