#pragma once

#include "base/ascii.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A field that many answers send unchanged: its line ("Name: value\r\n", line breaks in the
// text blanked) is rendered once, and a head copies it whole. Set on answers by reference, so
// it lives as long as they do (a static). Content-Length, Connection, Date and
// Transfer-Encoding, which a protocol writes its own way, get no line.
class RenderedField {
public:
    RenderedField(std::string_view name, std::string_view value);

    std::string_view name() const { return name_; }

    std::string_view value() const { return value_; }

    std::string_view line() const { return line_; }

private:
    std::string name_;
    std::string value_;
    std::string line_;
};

// An ordered list of header fields; names compare without regard to case.
class Headers {
public:
    Headers() = default;
    // A copy's strings hold only what they need, so its held bytes are counted anew.
    Headers(const Headers& other);
    Headers& operator=(const Headers& other);
    Headers(Headers&& other) noexcept;
    Headers& operator=(Headers&& other) noexcept;

    struct Field {
        std::string name;
        std::string value;
        // The whole line as a head sends it, when the field was set from a RenderedField and
        // not changed since; empty otherwise.
        std::string_view line;
        // The bytes of name and value when the list last counted them (at a clear).
        size_t counted = 0;
    };

    // The first field's value, or nullptr when there is none.
    const std::string* find(std::string_view name) const;
    // The first field's value, or the empty text.
    std::string_view get(std::string_view name) const;

    bool has(std::string_view name) const { return find(name) != nullptr; }

    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void set(const RenderedField& field);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    // Forgets every field but keeps the storage of a usual head for the next request; a head
    // of many or long fields leaves no more than that behind. A list unused since the last
    // clear costs one comparison.
    void clear() {
        if (touched_ != 0) clearUsed();
    }

    std::span<const Field> fields() const { return {fields_.data(), size_}; }

    // The heap this list holds, kept slots included, as counted at the last clear (or copy):
    // what the list keeps for the next request. A clear counts only the slots used since the
    // one before, so asking costs nothing.
    size_t heldBytes() const { return fields_.capacity() * sizeof(Field) + slotBytes_; }

private:
    // The first field of that name, now holding `value`, the later ones gone; or a new last one.
    Field& setField(std::string_view name, std::string_view value);

    void countSlots();
    void clearUsed();
    [[gnu::noinline]] static void trimSlot(Field& field);

    static constexpr size_t kKeptFields = 32;
    static constexpr size_t kKeptBytes = 1024;

    std::vector<Field> fields_;  // the first size_ are in use
    size_t size_ = 0;
    size_t touched_ = 0;    // slots used since the last clear
    size_t slotBytes_ = 0;  // the sum of the slots' counted bytes
};

}  // namespace http
