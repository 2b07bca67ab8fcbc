#include "net/mapped_window.hpp"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace net {

namespace {

// The read under way on this thread, if any: where it may fault, and where it goes on then.
struct Guard {
    const char* begin;
    const char* end;
    sigjmp_buf resume;
};

thread_local Guard* armed = nullptr;

struct sigaction previousAction {};

void onBusError(int signal, siginfo_t* info, void* context) {
    Guard* guard = armed;
    const char* at = static_cast<const char*>(info->si_addr);
    if (guard && at >= guard->begin && at < guard->end) {
        armed = nullptr;
        siglongjmp(guard->resume, 1);
    }
    // Not a read of ours: whatever was to happen without us.
    if (previousAction.sa_flags & SA_SIGINFO) {
        previousAction.sa_sigaction(signal, info, context);
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
    } else {
        // The faulting instruction runs again on return, and the fault ends the process.
        ::signal(SIGBUS, SIG_DFL);
    }
}

// Process-wide, once: SIGBUS comes to the thread that faulted, which finds its own guard.
void watchBusErrors() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        // Not blocked while handled, so the jump out leaves the thread's mask as it was.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousAction);
    });
}

uint64_t pageSize() {
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

MappedWindow::~MappedWindow() {
    release();
}

MappedWindow::View MappedWindow::view(int file, uint64_t offset, uint64_t count) {
    struct stat st {};

    if (::fstat(file, &st) != 0) return {View::failed, {}};
    const uint64_t size = uint64_t(std::max<off_t>(st.st_size, 0));
    if (offset >= size) return {View::ended, {}};
    const uint64_t end = offset + std::min(count, size - offset);
    const bool covers = base_ && st.st_dev == device_ && st.st_ino == inode_ && offset >= start_ &&
                        offset < start_ + length_;
    if (!covers) {
        release();
        watchBusErrors();
        const uint64_t start = offset & ~(pageSize() - 1);
        const size_t length = size_t(std::min<uint64_t>(end - start, kWindowBytes));
        // Populated now: one call maps the pages the page cache holds, instead of a fault each.
        void* at =
            ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, file, off_t(start));
        if (at == MAP_FAILED) return {View::failed, {}};
        base_ = static_cast<const char*>(at);
        length_ = length;
        start_ = start;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    const uint64_t last = std::min(end, start_ + length_);
    return {View::mapped, {base_ + (offset - start_), size_t(last - offset)}};
}

void MappedWindow::release() {
    if (!base_) return;
    ::munmap(const_cast<char*>(base_), length_);
    base_ = nullptr;
    length_ = 0;
}

bool guardedRead(std::span<const char> mapped, void (*read)(void* context), void* context) {
    Guard guard;
    guard.begin = mapped.data();
    guard.end = mapped.data() + mapped.size();
    if (sigsetjmp(guard.resume, 0) != 0) return false;
    armed = &guard;
    read(context);
    armed = nullptr;
    return true;
}

}  // namespace net
