#pragma once

#include <atomic>
#include <cstdint>

namespace admin {

// Whether the service takes requests: not before every listener accepts, and not once it has
// begun to drain (a graceful stop tells its balancer so before closing the listeners).
class Readiness {
public:
    enum class State : uint8_t { starting, serving, draining };

    void serving() { state_.store(State::serving, std::memory_order_release); }

    void draining() { state_.store(State::draining, std::memory_order_release); }

    State state() const { return state_.load(std::memory_order_acquire); }

private:
    std::atomic<State> state_{State::starting};
};

}  // namespace admin
