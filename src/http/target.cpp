#include "http/target.hpp"

namespace web {

TargetParts splitTarget(std::string_view target) {
    TargetParts parts;
    if (!target.empty() && target.front() != '/') {
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return parts;
        target.remove_prefix(scheme + 3);
        const size_t slash = target.find_first_of("/?");
        parts.authority = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    const size_t q = target.find('?');
    parts.path = target.substr(0, q);
    if (q != std::string_view::npos) parts.query = target.substr(q + 1);
    return parts;
}

bool targetHoldsFragment(std::string_view target) {
    return target.find('#') != std::string_view::npos;
}

}  // namespace web
