#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace net {

// A read-only mapping of part of an open file, so its bytes are encrypted where the page cache
// holds them instead of being copied out first. A file truncated meanwhile makes a read past its
// new end fault (SIGBUS): the mapping is read through guardedRead(), which turns that fault into
// a failed read on the reading thread instead of the end of the process.
class MappedWindow {
public:
    // How much of a file one mapping covers: a larger region is mapped window after window.
    static constexpr size_t kWindowBytes = 1 << 20;

    MappedWindow() = default;
    ~MappedWindow();
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    struct View {
        enum Status : uint8_t {
            mapped,  // `bytes`: the file's from the offset on, at least one
            ended,   // the file ends at or before the offset
            failed,  // the file cannot be mapped (errno says why): read it instead
        };

        Status status;
        std::span<const char> bytes;
    };

    // Up to `count` bytes of `file` from `offset` on, no further than the file's end now: from
    // the mapping in place when it covers them (the same file by device and inode, whatever the
    // descriptor's number) or from a new one in its place.
    View view(int file, uint64_t offset, uint64_t count);

    // Unmaps, so an idle connection holds no mapping.
    void release();

private:
    const char* base_ = nullptr;  // `start_` in the file
    size_t length_ = 0;
    uint64_t start_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Runs `read(context)`, which reads bytes of `mapped`: false when one of those reads faulted
// because the file under the mapping shrank. `read` was then cut short where it faulted, so
// whatever it was doing is left half done and is to be abandoned; and since its frame is left
// without unwinding, `read` must hold nothing that needs a destructor.
bool guardedRead(std::span<const char> mapped, void (*read)(void* context), void* context);

}  // namespace net
