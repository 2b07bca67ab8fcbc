#pragma once

#include "base/ascii.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// True when a and b are equal ignoring ASCII letter case (header names, tokens).

// An ordered list of header fields; names compare without regard to case.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // The first field's value, or nullptr when there is none.
    const std::string* find(std::string_view name) const;
    // The first field's value, or the empty text.
    std::string_view get(std::string_view name) const;

    bool has(std::string_view name) const { return find(name) != nullptr; }

    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    // Forgets every field but keeps the storage of a usual head for the next request; a head
    // of many or long fields leaves no more than that behind.
    void clear();

    std::span<const Field> fields() const { return {fields_.data(), size_}; }

    // The heap this list holds, kept slots included.
    size_t heldBytes() const;

private:
    std::vector<Field> fields_;  // the first size_ are in use
    size_t size_ = 0;
};

}  // namespace web
