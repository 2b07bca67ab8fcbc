/*
 * Keeps header fields in a vector of slots of which the first size_ are live, so a list reused for
 * the next request finds strings already allocated. Removing a field moves it behind the live
 * ones, and clearing lowers the counts after cutting storage back to fixed limits. slotBytes_ is
 * the running sum of what was counted per slot, while touched_ remembers how far the slots were
 * used.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <utility>

namespace http {

namespace {

bool writtenByProtocol(std::string_view name) {
    return base::iequals(name, "Content-Length") || base::iequals(name, "Connection") ||
           base::iequals(name, "Date") || base::iequals(name, "Transfer-Encoding");
}

}  // namespace

RenderedField::RenderedField(std::string_view name, std::string_view value)
    : name_(name), value_(value) {
    if (writtenByProtocol(name)) return;
    line_.append(name).append(": ").append(value);
    // Blanking comes before the closing line break is added, so a value of "a\nb" goes out as "a
    // b" within one field line; value_ keeps the text as given.
    for (char& c : line_) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    line_.append("\r\n");
}

Headers::Headers(const Headers& other)
    : fields_(other.fields_), size_(other.size_), touched_(other.touched_) {
    countSlots();
}

Headers& Headers::operator=(const Headers& other) {
    fields_ = other.fields_;
    size_ = other.size_;
    touched_ = other.touched_;
    countSlots();
    return *this;
}

// The source's counts drop to zero along with its slots; a leftover size_ would make find read
// past an empty vector.
Headers::Headers(Headers&& other) noexcept
    : fields_(std::move(other.fields_)),
      size_(std::exchange(other.size_, 0)),
      touched_(std::exchange(other.touched_, 0)),
      slotBytes_(std::exchange(other.slotBytes_, 0)) {
    other.fields_.clear();
}

Headers& Headers::operator=(Headers&& other) noexcept {
    fields_ = std::move(other.fields_);
    other.fields_.clear();
    size_ = std::exchange(other.size_, 0);
    touched_ = std::exchange(other.touched_, 0);
    slotBytes_ = std::exchange(other.slotBytes_, 0);
    return *this;
}

void Headers::countSlots() {
    slotBytes_ = 0;
    for (Field& field : fields_) {
        field.counted = field.name.capacity() + field.value.capacity();
        slotBytes_ += field.counted;
    }
}

const std::string* Headers::find(std::string_view name) const {
    for (size_t i = 0; i < size_; ++i) {
        if (base::iequals(fields_[i].name, name)) return &fields_[i].value;
    }
    return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
}

void Headers::set(std::string_view name, std::string_view value) {
    // A field that was already there may still carry a rendered line with its old value.
    setField(name, value).line = {};
}

void Headers::set(const RenderedField& field) {
    Field& set = setField(field.name(), field.value());
    // A field already there keeps the spelling of its name, which the line may not have.
    set.line = set.name == field.name() ? field.line() : std::string_view();
}

Headers::Field& Headers::setField(std::string_view name, std::string_view value) {
    for (size_t i = 0; i < size_; ++i) {
        if (base::iequals(fields_[i].name, name)) {
            fields_[i].value.assign(value);
            // Later fields of that name go; the kept slots stay in order.
            size_t kept = i + 1;
            // With fields A, B, A, C and a set of A, B stays, the second A is passed over and C
            // swaps into its place: A, B, C are live and the dropped slot waits as a spare.
            for (size_t j = i + 1; j < size_; ++j) {
                if (base::iequals(fields_[j].name, name)) continue;
                if (kept != j) std::swap(fields_[kept], fields_[j]);
                ++kept;
            }
            size_ = kept;
            return fields_[i];
        }
    }
    add(name, value);
    return fields_[size_ - 1];
}

void Headers::add(std::string_view name, std::string_view value) {
    // A spare slot left by a removal or a clear is overwritten before the vector grows, so its
    // stale line must go too.
    if (size_ == fields_.size()) fields_.emplace_back();
    Field& field = fields_[size_];
    field.name.assign(name);
    field.value.assign(value);
    field.line = {};
    ++size_;
    // Removals lower size_ but not this mark, so the next clear still visits the slots they left.
    touched_ = std::max(touched_, size_);
}

void Headers::clearUsed() {
    if (fields_.size() > kKeptFields) {
        // Dropped slots leave the sum first, while their counted figures can still be read.
        for (size_t i = kKeptFields; i < fields_.size(); ++i) slotBytes_ -= fields_[i].counted;
        fields_.resize(kKeptFields);
        fields_.shrink_to_fit();
    }
    // Only the slots used since the last clear can have grown.
    const size_t used = std::min(touched_, fields_.size());
    for (size_t i = 0; i < used; ++i) {
        Field& field = fields_[i];
        if (field.name.capacity() > kKeptBytes || field.value.capacity() > kKeptBytes) {
            trimSlot(field);
        }
        const size_t bytes = field.name.capacity() + field.value.capacity();
        // With 100 bytes in all and a slot grown from 30 to 50, the sum becomes 120.
        slotBytes_ = slotBytes_ - field.counted + bytes;
        field.counted = bytes;
    }
    size_ = 0;
    touched_ = 0;
}

void Headers::trimSlot(Field& field) {
    // Swapping with an empty temporary gives the large buffer up; clearing the string would
    // normally keep it.
    if (field.name.capacity() > kKeptBytes) std::string().swap(field.name);
    if (field.value.capacity() > kKeptBytes) std::string().swap(field.value);
}

void Headers::erase(std::string_view name) {
    size_t kept = 0;
    for (size_t j = 0; j < size_; ++j) {
        if (base::iequals(fields_[j].name, name)) continue;
        // A field that stays where it is is not swapped with itself, which costs a copy.
        if (kept != j) std::swap(fields_[kept], fields_[j]);
        ++kept;
    }
    size_ = kept;
}

}  // namespace http
