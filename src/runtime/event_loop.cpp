#include "runtime/event_loop.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <malloc.h>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace runtime {

namespace detail {

namespace {

// Free frames by size, in steps of 64 bytes up to 4 KiB; larger ones go to the heap directly.
// At most 64 a size and 256 KiB in all stay with the thread.
class FrameCache {
public:
    static constexpr size_t kStep = 64;
    static constexpr size_t kClasses = 64;
    static constexpr unsigned kKeptPerClass = 64;
    static constexpr size_t kKeptBytes = 256 * 1024;

    ~FrameCache() {
        for (Free*& head : free_) {
            while (head) ::operator delete(std::exchange(head, head->next));
        }
    }

    static size_t classOf(size_t bytes) { return (bytes + kStep - 1) / kStep; }

    void* take(size_t c) {
        Free* head = free_[c];
        if (!head) return nullptr;
        free_[c] = head->next;
        --kept_[c];
        keptBytes_ -= c * kStep;
        return head;
    }

    bool keep(void* block, size_t c) {
        if (kept_[c] == kKeptPerClass || keptBytes_ + c * kStep > kKeptBytes) return false;
        free_[c] = new (block) Free{free_[c]};
        ++kept_[c];
        keptBytes_ += c * kStep;
        return true;
    }

private:
    struct Free {
        Free* next;
    };

    Free* free_[kClasses + 1] = {};
    unsigned kept_[kClasses + 1] = {};
    size_t keptBytes_ = 0;
};

thread_local FrameCache frameCache;

}  // namespace

// Under the address sanitizer every frame goes back to the heap, so a frame used after it
// ended is reported rather than quietly reused.
#if defined(__SANITIZE_ADDRESS__)
void* allocateFrame(size_t bytes) {
    return ::operator new(bytes);
}

void freeFrame(void* block, size_t) noexcept {
    ::operator delete(block);
}
#else
void* allocateFrame(size_t bytes) {
    const size_t c = FrameCache::classOf(bytes);
    if (c > FrameCache::kClasses) return ::operator new(bytes);
    if (void* block = frameCache.take(c)) return block;
    return ::operator new(c* FrameCache::kStep);
}

void freeFrame(void* block, size_t bytes) noexcept {
    const size_t c = FrameCache::classOf(bytes);
    if (c > FrameCache::kClasses || !frameCache.keep(block, c)) ::operator delete(block);
}
#endif

std::coroutine_handle<> PromiseBase::FinalAwaiter::finish(std::coroutine_handle<> self,
                                                          PromiseBase& promise) noexcept {
    if (!promise.loop) return promise.continuation ? promise.continuation : std::noop_coroutine();
    // Nobody awaits a spawned task: a failure that escaped it ends just that task.
    promise.loop->unlinkTask(promise);
    self.destroy();
    return std::noop_coroutine();
}

}  // namespace detail

namespace {

std::atomic<bool> childStarting_{false};

// The calls made for every request go to the kernel through syscall(2): glibc's wrappers of
// recv, send, sendmsg and epoll_wait are cancellation points, whose bookkeeping costs more user
// instructions than the rest of the call, and no thread of this process is ever cancelled.
ssize_t recvCall(int fd, void* into, size_t size, int flags) {
    return ::syscall(SYS_recvfrom, fd, into, size, flags, nullptr, nullptr);
}

ssize_t sendCall(int fd, const void* bytes, size_t size, int flags) {
    return ::syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}

ssize_t sendmsgCall(int fd, const msghdr& message, int flags) {
    return ::syscall(SYS_sendmsg, fd, &message, flags);
}

// epoll_pwait without a signal mask is epoll_wait, and every architecture has it.
int epollWaitCall(int epoll, epoll_event* events, int count, int timeoutMs) {
    return int(::syscall(SYS_epoll_pwait, epoll, events, count, timeoutMs, nullptr, 0));
}

[[noreturn]] void throwSystemError(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// A loop that had events and then sees none for this long hands the free heap back.
constexpr int kIdleTrimMs = 1000;

// Freed memory stays in the allocator's arenas, so an idle service would keep the size of its
// busiest moment: give it back to the system. Loops that fall idle together trim once.
void returnFreeHeap() {
    static std::atomic<int64_t> lastTrim{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastTrim.load(std::memory_order_relaxed);
    if (now - last < kIdleTrimMs / 10 || !lastTrim.compare_exchange_strong(last, now)) return;
    ::malloc_trim(0);
}

}  // namespace

EventLoop::EventLoop() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throwSystemError("epoll_create1");
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throwSystemError("eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // marks the wake-up descriptor
    if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wake_.fd(), &ev) != 0)
        throwSystemError("epoll_ctl");
    ready_.reserve(64);
    running_.reserve(64);
}

EventLoop::~EventLoop() {
    // Ending a task runs its destructors, which may still leave this loop's lists.
    while (tasks_) {
        detail::PromiseBase& task = *tasks_;
        unlinkTask(task);
        task.self.destroy();
    }
}

void EventLoop::childStarting(bool on) {
    childStarting_.store(on, std::memory_order_seq_cst);
}

void EventLoop::spawn(Task<void> task) {
    auto frame = std::exchange(task.frame_, {});
    detail::PromiseBase& promise = frame.promise();
    promise.loop = this;
    promise.self = frame;
    promise.next = tasks_;
    if (tasks_) tasks_->prev = &promise;
    tasks_ = &promise;
    frame.resume();
}

void EventLoop::unlinkTask(detail::PromiseBase& promise) {
    if (promise.prev) promise.prev->next = promise.next;
    if (promise.next) promise.next->prev = promise.prev;
    if (tasks_ == &promise) tasks_ = promise.next;
    promise.prev = promise.next = nullptr;
}

void EventLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.fd(), &one, sizeof one);
}

void EventLoop::stop() {
    {
        std::lock_guard lock(postedMutex_);
        stopRequested_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.fd(), &one, sizeof one);
}

void EventLoop::run() {
    constexpr int kEvents = 256;
    epoll_event events[kEvents];
    bool busySinceTrim = false;
    wokeAt_ = Clock::now();
    while (!stopping_) {
        const int timeout = waitTimeoutMs();
        const bool mayFallIdle = busySinceTrim && (timeout < 0 || timeout > kIdleTrimMs);
        const int n =
            epollWaitCall(epoll_.fd(), events, kEvents, mayFallIdle ? kIdleTrimMs : timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError("epoll_wait");
        }
        wokeAt_ = Clock::now();
        if (n == 0 && mayFallIdle) {
            returnFreeHeap();
            busySinceTrim = false;
        }
        if (n > 0) busySinceTrim = true;
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr) {
                static_cast<Watch*>(events[i].data.ptr)->onEvents(events[i].events);
            } else {
                woken = true;
            }
        }
        // Posted work and deadlines may end watches, so they wait until the batch is through.
        if (woken) runPosted();
        if (firstDeadline_) expireDeadlines();
        runReady();
    }
}

void EventLoop::runPosted() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_.fd(), &count, sizeof count);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(postedMutex_);
        work.swap(posted_);
        if (stopRequested_) stopping_ = true;
    }
    for (auto& w : work) w();
}

void EventLoop::runReady() {
    running_.swap(ready_);
    for (std::coroutine_handle<> h : running_) h.resume();
    running_.clear();
}

int EventLoop::waitTimeoutMs() const {
    if (!ready_.empty()) return 0;
    if (!firstDeadline_) return -1;
    // From the batch's time, not a clock read: the wait may come out longer by what the batch
    // took, a deadline then passes that much late, and the wait is rounded up to whole
    // milliseconds anyway.
    const auto left = firstDeadline_->at - wokeAt_;
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : int(ms);
}

void EventLoop::link(Deadline& d) {
    // Most deadlines are the same time-out from now, so they belong at the end.
    Deadline* after = lastDeadline_;
    while (after && after->at > d.at) after = after->prev;
    d.prev = after;
    d.next = after ? after->next : firstDeadline_;
    if (d.next) {
        d.next->prev = &d;
    } else {
        lastDeadline_ = &d;
    }
    if (after) {
        after->next = &d;
    } else {
        firstDeadline_ = &d;
    }
    d.linked = true;
    d.passed = false;
}

void EventLoop::unlink(Deadline& d) {
    if (d.prev) {
        d.prev->next = d.next;
    } else {
        firstDeadline_ = d.next;
    }
    if (d.next) {
        d.next->prev = d.prev;
    } else {
        lastDeadline_ = d.prev;
    }
    d.prev = d.next = nullptr;
    d.linked = false;
}

void EventLoop::expireDeadlines() {
    const auto now = wokeAt_;
    while (firstDeadline_ && firstDeadline_->at <= now) {
        Deadline& d = *firstDeadline_;
        unlink(d);
        d.passed = true;
        if (auto waiter = std::exchange(d.waiter, {})) waiter.resume();
    }
}

void EventLoop::Sleep::await_suspend(std::coroutine_handle<> waiter) noexcept {
    deadline.waiter = waiter;
    loop.link(deadline);
}

void EventLoop::Sleep::cancel() {
    if (!deadline.linked) return;
    loop.unlink(deadline);
    if (auto waiter = std::exchange(deadline.waiter, {})) waiter.resume();
}

EventLoop::Watch::Watch(EventLoop& loop, int fd, bool shared)
    : loop_(loop), fd_(fd), shared_(shared) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = this;
    if (::epoll_ctl(loop_.epoll_.fd(), EPOLL_CTL_ADD, fd_, &ev) != 0) throwSystemError("epoll_ctl");
}

EventLoop::Watch::~Watch() {
    if (reader_.deadline.linked) loop_.unlink(reader_.deadline);
    if (writer_.deadline.linked) loop_.unlink(writer_.deadline);
    if (ended_) *ended_ = true;
    if (shared_ || childStarting_.load(std::memory_order_seq_cst)) {
        ::epoll_ctl(loop_.epoll_.fd(), EPOLL_CTL_DEL, fd_, nullptr);
    }
}

void EventLoop::Watch::onEvents(uint32_t events) {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) shortReadsMislead_ = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    // A wait for either direction is in both slots; it leaves both when it resumes.
    if (reader_.deadline.waiter && readable_ && !resume(reader_)) return;
    if (writer_.deadline.waiter && writable_) resume(writer_);
}

bool EventLoop::Watch::resume(Waiter& waiter) {
    bool ended = false;
    bool* const outer = std::exchange(ended_, &ended);
    std::exchange(waiter.deadline.waiter, {}).resume();
    if (ended) {
        if (outer) *outer = true;
        return false;
    }
    ended_ = outer;
    return true;
}

void EventLoop::Watch::afterRead(ssize_t n, size_t asked) {
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) readable_ = false;
        return;
    }
    // A short read ran the socket dry, unless the peer's end, an error or urgent data is in:
    // the first two bring no further edge, and recv stops short at the urgent mark with bytes
    // still queued behind it.
    if (n > 0 && size_t(n) < asked && !shortReadsMislead_) readable_ = false;
}

void EventLoop::Watch::afterWrite(ssize_t n) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) writable_ = false;
}

ssize_t EventLoop::Watch::recv(void* into, size_t size) {
    if (!readable_) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = recvCall(fd_, into, size, 0);
    afterRead(n, size);
    return n;
}

ssize_t EventLoop::Watch::peek(void* into, size_t size) {
    if (!readable_) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = recvCall(fd_, into, size, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) readable_ = false;
    return n;
}

ssize_t EventLoop::Watch::send(const void* bytes, size_t size, int flags) {
    if (!writable_) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = sendCall(fd_, bytes, size, flags);
    afterWrite(n);
    return n;
}

ssize_t EventLoop::Watch::sendmsg(const msghdr& message, int flags) {
    if (!writable_) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = sendmsgCall(fd_, message, flags);
    afterWrite(n);
    return n;
}

ssize_t EventLoop::Watch::sendfile(int file, off_t& offset, size_t count) {
    if (!writable_) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = ::sendfile(fd_, file, &offset, count);
    afterWrite(n);
    return n;
}

int EventLoop::Watch::accept(sockaddr* address, socklen_t* length, int flags) {
    if (!readable_) {
        errno = EAGAIN;
        return -1;
    }
    const int fd = ::accept4(fd_, address, length, flags);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) readable_ = false;
    return fd;
}

void EventLoop::Watch::cancel() {
    for (Waiter* waiter : {&reader_, &writer_}) {
        if (!waiter->deadline.waiter) continue;
        waiter->cancelled = true;
        if (!resume(*waiter)) return;
    }
}

void EventLoop::Watch::Wait::await_suspend(std::coroutine_handle<> waiter) noexcept {
    Watch& w = watch;
    Waiter& first = direction == Direction::write ? w.writer_ : w.reader_;
    w.arm(first, waiter, until);
    // A wait for either direction keeps one deadline, in the read slot.
    if (direction == Direction::either) w.arm(w.writer_, waiter, Clock::time_point::max());
}

bool EventLoop::Watch::Wait::await_resume() noexcept {
    Watch& w = watch;
    switch (direction) {
        case Direction::read:
            return w.settle(w.reader_);
        case Direction::write:
            return w.settle(w.writer_);
        case Direction::either:
            break;
    }
    const bool read = w.settle(w.reader_);
    const bool write = w.settle(w.writer_);
    return read && write;
}

void EventLoop::Watch::arm(Waiter& waiter,
                           std::coroutine_handle<> handle,
                           Clock::time_point until) {
    waiter.cancelled = false;
    waiter.deadline.passed = false;
    waiter.deadline.waiter = handle;
    if (until != Clock::time_point::max()) {
        waiter.deadline.at = until;
        loop_.link(waiter.deadline);
    }
}

bool EventLoop::Watch::settle(Waiter& waiter) {
    if (waiter.deadline.linked) loop_.unlink(waiter.deadline);
    waiter.deadline.waiter = {};
    const bool ready = !waiter.deadline.passed && !waiter.cancelled;
    waiter.deadline.passed = waiter.cancelled = false;
    return ready;
}

}  // namespace runtime
