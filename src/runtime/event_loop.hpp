#pragma once

#include "base/unique_fd.hpp"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace runtime {

class EventLoop;

namespace detail {

// Coroutine frames come and go with every request: each thread keeps the blocks it freed,
// by size, for its next frames.
void* allocateFrame(size_t bytes);
void freeFrame(void* block, size_t bytes) noexcept;

struct PromiseBase {
    std::coroutine_handle<> continuation;  // who awaits this one; none for a spawned task
    std::exception_ptr failure;
    // A spawned task is on its loop's list until it finishes, so the loop can end it.
    EventLoop* loop = nullptr;
    std::coroutine_handle<> self;
    PromiseBase* prev = nullptr;
    PromiseBase* next = nullptr;

    static void* operator new(size_t bytes) { return allocateFrame(bytes); }

    static void operator delete(void* block, size_t bytes) noexcept { freeFrame(block, bytes); }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }

        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            return finish(self, self.promise());
        }

        void await_resume() noexcept {}

        // The awaiting coroutine next; a spawned task leaves its loop's list and is freed.
        static std::coroutine_handle<> finish(std::coroutine_handle<> self,
                                              PromiseBase& promise) noexcept;
    };

    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { failure = std::current_exception(); }
};

// Where a task keeps what it returns until the awaiting coroutine takes it.
template <class T>
struct Result {
    std::optional<T> value;

    void return_value(T v) { value.emplace(std::move(v)); }

    T take() { return std::move(*value); }
};

template <>
struct Result<void> {
    void return_void() noexcept {}

    void take() noexcept {}
};

}  // namespace detail

// A coroutine that starts when it is awaited and hands its result to the awaiting one.
template <class T = void>
class Task {
public:
    struct promise_type : detail::PromiseBase, detail::Result<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };

    Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}

    Task& operator=(Task&&) = delete;

    ~Task() {
        if (frame_) frame_.destroy();
    }

    bool await_ready() const noexcept { return false; }

    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        frame_.promise().continuation = awaiting;
        return frame_;
    }

    T await_resume() {
        if (frame_.promise().failure) std::rethrow_exception(frame_.promise().failure);
        return frame_.promise().take();
    }

private:
    friend class EventLoop;

    explicit Task(std::coroutine_handle<promise_type> frame) : frame_(frame) {}

    std::coroutine_handle<promise_type> frame_;
};

// What a call that mostly finishes at once gives back: its result, or the task that brings it
// once the call had to wait. Awaiting one that holds its result costs no coroutine frame, so
// the usual case of a socket that takes or has the bytes suspends nothing.
template <class T>
class Soon {
public:
    Soon(T value) : value_(std::move(value)) {}

    Soon(Task<T>&& task) : task_(std::move(task)) {}

    // Whether the result is here; then take() gives it without awaiting.
    bool ready() const noexcept { return !task_; }

    T take() { return std::move(*value_); }

    bool await_ready() const noexcept { return !task_; }

    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        return task_->await_suspend(awaiting);
    }

    T await_resume() { return task_ ? task_->await_resume() : std::move(*value_); }

private:
    std::optional<T> value_;
    std::optional<Task<T>> task_;
};

// A point in time a wait gives up at, kept in its loop's list of deadlines.
struct Deadline {
    using Clock = std::chrono::steady_clock;

    Clock::time_point at = Clock::time_point::max();
    std::coroutine_handle<> waiter;
    Deadline* prev = nullptr;
    Deadline* next = nullptr;
    bool linked = false;
    bool passed = false;
};

// One thread's poller: an edge-triggered epoll set, deadlines, work posted from other threads,
// and the tasks spawned on it. Everything but post() and stop() belongs to the loop's thread.
class EventLoop {
public:
    using Clock = Deadline::Clock;

    EventLoop();   // throws std::system_error when the poller cannot be made
    ~EventLoop();  // ends the tasks still suspended on it
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs until stop().
    void run();
    // From any thread, also before run(); a stopped loop stays stopped.
    void stop();
    void post(std::function<void()> work);

    // The task runs now, up to its first wait, and is ended with the loop if still suspended.
    void spawn(Task<void> task);

    // From when a child process is forked until it runs its program, it holds a copy of every
    // descriptor: a socket closed meanwhile would stay in its poller, whose events would then
    // reach a watch that is gone. Watches that end while this is on leave their poller with a
    // call of their own. From any thread.
    static void childStarting(bool on);

    // When the poller last returned: the time of the batch being run, which saves a clock read
    // where a few microseconds do not matter.
    Clock::time_point wokeAt() const { return wokeAt_; }

    // A socket in the poller, watched for both directions from construction to destruction.
    // Its socket calls go through it, and it keeps what the poller last said about each
    // direction: a call is made only while its direction may be ready, and one that finds the
    // socket dry or full (EAGAIN) makes the next wait wait for the next edge. So an idle
    // connection costs no failed call, and nobody outside clears a flag. It has a read waiter
    // and a write waiter, each at most one at a time, so a connection may read while a write of
    // its own waits (or one task waits for whichever direction comes first). The descriptor
    // stays the owner's to close. Waiters resume while the loop is still going through a batch
    // of events, which may hold one for any watch: a resumed task ends only its own watches,
    // and one that ends a watch another of its tasks waits on ends that wait first (cancel()).
    class Watch {
    public:
        // `shared`: other descriptors refer to the same socket (a listener's duplicates), so
        // it leaves the poller with a call of its own; otherwise closing it is enough, and the
        // owner closes it right after the watch ends.
        Watch(EventLoop& loop, int fd, bool shared = false);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        int fd() const { return fd_; }

        EventLoop& loop() const { return loop_; }

        // The system calls of the same names on this socket, with their results and errno;
        // EAGAIN without a call while the direction is known not to be ready.
        ssize_t recv(void* into, size_t size);
        ssize_t send(const void* bytes, size_t size, int flags);
        ssize_t sendmsg(const msghdr& message, int flags);
        ssize_t sendfile(int file, off_t& offset, size_t count);
        int accept(sockaddr* address, socklen_t* length, int flags);
        // recv with MSG_PEEK: the bytes a recv would take now, left in the socket for it.
        ssize_t peek(void* into, size_t size);

        enum class Direction : uint8_t { read, write, either };

        // Until the direction is ready again (for `either`, one of the two): false when the
        // deadline passed or cancel() came.
        struct Wait {
            Watch& watch;
            Direction direction;
            Clock::time_point until;

            bool await_ready() const noexcept {
                switch (direction) {
                    case Direction::read:
                        return watch.readable_;
                    case Direction::write:
                        return watch.writable_;
                    case Direction::either:
                        break;
                }
                return watch.readable_ || watch.writable_;
            }

            void await_suspend(std::coroutine_handle<> waiter) noexcept;
            bool await_resume() noexcept;
        };

        Wait readReady(Clock::time_point until = Clock::time_point::max()) {
            return {*this, Direction::read, until};
        }

        Wait writeReady(Clock::time_point until = Clock::time_point::max()) {
            return {*this, Direction::write, until};
        }

        Wait eitherReady(Clock::time_point until = Clock::time_point::max()) {
            return {*this, Direction::either, until};
        }

        // After a peek: until bytes beyond those it saw arrive, which bring the next edge.
        Wait moreReady(Clock::time_point until = Clock::time_point::max()) {
            readable_ = false;
            return {*this, Direction::read, until};
        }

        // Ends the current waits, if any, as if their deadlines had passed.
        void cancel();

    private:
        friend class EventLoop;

        // One direction's waiter, with its deadline.
        struct Waiter {
            Deadline deadline;
            bool cancelled = false;
        };

        void onEvents(uint32_t events);
        void afterRead(ssize_t n, size_t asked);
        void afterWrite(ssize_t n);
        // Resumes the waiter; false when the watch ended meanwhile.
        bool resume(Waiter& waiter);
        void arm(Waiter& waiter, std::coroutine_handle<> handle, Clock::time_point until);
        // Takes the waiter out of its slot: whether its wait ended ready.
        bool settle(Waiter& waiter);

        EventLoop& loop_;
        int fd_;
        bool shared_;
        // What the poller last said; true until a call finds the direction not ready.
        bool readable_ = true;
        bool writable_ = true;
        bool shortReadsMislead_ = false;
        Waiter reader_;  // also the one of a wait for either direction, which holds both
        Waiter writer_;
        bool* ended_ = nullptr;  // set while a waiter runs: told when the watch ends
    };

    // Until the time has come, or cancel().
    struct Sleep {
        EventLoop& loop;
        Deadline deadline;

        ~Sleep() {
            if (deadline.linked) loop.unlink(deadline);
        }

        void cancel();

        bool await_ready() const noexcept { return false; }

        void await_suspend(std::coroutine_handle<> waiter) noexcept;

        void await_resume() noexcept {}
    };

    Sleep sleepFor(Clock::duration d) {
        Sleep sleep{*this, {}};
        sleep.deadline.at = Clock::now() + d;
        return sleep;
    }

    // Resumes the awaiting task after the other ready work of this turn.
    struct Yield {
        EventLoop& loop;

        bool await_ready() const noexcept { return false; }

        void await_suspend(std::coroutine_handle<> waiter) { loop.ready_.push_back(waiter); }

        void await_resume() noexcept {}
    };

    Yield yield() { return {*this}; }

private:
    friend struct detail::PromiseBase::FinalAwaiter;

    void link(Deadline& d);
    void unlink(Deadline& d);
    int waitTimeoutMs() const;
    void expireDeadlines();
    void runPosted();
    void runReady();
    void unlinkTask(detail::PromiseBase& promise);

    base::UniqueFd epoll_;
    base::UniqueFd wake_;  // eventfd: post() and stop() from other threads
    bool stopping_ = false;
    Clock::time_point wokeAt_ = Clock::now();

    Deadline* firstDeadline_ = nullptr;  // earliest first
    Deadline* lastDeadline_ = nullptr;
    std::vector<std::coroutine_handle<>> ready_;
    std::vector<std::coroutine_handle<>> running_;
    detail::PromiseBase* tasks_ = nullptr;  // spawned and not finished

    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;
    bool stopRequested_ = false;  // under postedMutex_
};

}  // namespace runtime
