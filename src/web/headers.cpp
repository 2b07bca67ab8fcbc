/*
 * Keeps header fields in the order they were added and compares names without regard to ASCII
 * case. Lookups return the first match, add permits duplicates, and set and erase remove them.
 */
#include "web/headers.hpp"

#include <algorithm>

namespace web {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The pointer leads into the stored list, so a later add or erase can invalidate it.
const std::string* Headers::find(std::string_view name) const {
    for (const auto& f : fields_) {
        if (iequals(f.name, name)) return &f.value;
    }
    return nullptr;
}

// An absent field and one with an empty value both give an empty view; find tells them apart.
std::string_view Headers::get(std::string_view name) const {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
}

void Headers::set(std::string_view name, std::string_view value) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (iequals(it->name, name)) {
            it->value.assign(value);
            // With A: 1, B: 2, a: 3, setting "a" to 9 leaves A: 9, B: 2; the first field keeps its
            // place and spelling.
            fields_.erase(std::remove_if(it + 1,
                                         fields_.end(),
                                         [&](const Field& f) { return iequals(f.name, name); }),
                          fields_.end());
            return;
        }
    }
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(),
                                 fields_.end(),
                                 [&](const Field& f) { return iequals(f.name, name); }),
                  fields_.end());
}

}  // namespace web
