#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace exchange {

// Where the bytes of a request body go as the parser takes them: nowhere (a body drained
// before the next request), into memory, or into a temporary file (a body too large to hold).
class BodySink {
public:
    static BodySink discard() { return BodySink(Kind::discard, nullptr, -1); }

    static BodySink memory(std::string& into) { return BodySink(Kind::memory, &into, -1); }

    // `fd` stays the caller's.
    static BodySink file(int fd) { return BodySink(Kind::file, nullptr, fd); }

    // Takes all the bytes; false, with errno set, when the file does not take them.
    bool put(std::string_view bytes);

    uint64_t size() const { return size_; }

private:
    enum class Kind : uint8_t { discard, memory, file };

    BodySink(Kind kind, std::string* text, int fd) : kind_(kind), text_(text), fd_(fd) {}

    Kind kind_;
    std::string* text_;
    int fd_;
    uint64_t size_ = 0;
};

// An unnamed temporary file for a spooled body: in TMPDIR, else /var/tmp, else /tmp; -1 when
// none can be made.
int openSpoolFile();

}  // namespace exchange
