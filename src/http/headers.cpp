#include "http/headers.hpp"

#include <algorithm>
#include <utility>

namespace web {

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
    for (char& c : line_) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    line_.append("\r\n");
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
            for (size_t j = i + 1; j < size_; ++j) {
                if (!base::iequals(fields_[j].name, name)) std::swap(fields_[kept++], fields_[j]);
            }
            size_ = kept;
            return fields_[i];
        }
    }
    add(name, value);
    return fields_[size_ - 1];
}

void Headers::add(std::string_view name, std::string_view value) {
    if (size_ == fields_.size()) fields_.emplace_back();
    fields_[size_].name.assign(name);
    fields_[size_].value.assign(value);
    fields_[size_].line = {};
    ++size_;
}

void Headers::clear() {
    constexpr size_t kKeptFields = 32;
    constexpr size_t kKeptBytes = 1024;
    if (fields_.size() > kKeptFields) {
        fields_.resize(kKeptFields);
        fields_.shrink_to_fit();
    }
    for (size_t i = 0; i < std::min(size_, fields_.size()); ++i) {
        if (fields_[i].name.capacity() > kKeptBytes) std::string().swap(fields_[i].name);
        if (fields_[i].value.capacity() > kKeptBytes) std::string().swap(fields_[i].value);
    }
    size_ = 0;
}

size_t Headers::heldBytes() const {
    size_t bytes = fields_.capacity() * sizeof(Field);
    for (const Field& field : fields_) {
        bytes += field.name.capacity() + field.value.capacity();
    }
    return bytes;
}

void Headers::erase(std::string_view name) {
    size_t kept = 0;
    for (size_t j = 0; j < size_; ++j) {
        if (!base::iequals(fields_[j].name, name)) std::swap(fields_[kept++], fields_[j]);
    }
    size_ = kept;
}

}  // namespace web
