/*
 * Supplies what controllers share: memory recycled per thread, a 405 answer for standard handlers
 * a class does not override, and look-ups from a name to a member function. One table is keyed by
 * HTTP method ("GET"), the other by operation name ("Get"), and both point at the same virtual
 * handlers. The look-ups yield a NamedAction, which runAction then calls on a fresh controller.
 */
#include "routing/controller.hpp"

#include "routing/json_responder.hpp"

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace routing {

namespace {

// Standard handlers by the method that reaches them.
constexpr NamedAction kStandardHandlers[] = {
    {"GET", &Controller::Get},
    {"POST", &Controller::Post},
    {"DELETE", &Controller::Delete},
    {"PUT", &Controller::Put},
    {"HEAD", &Controller::Head},
    {"PATCH", &Controller::Patch},
    {"OPTIONS", &Controller::Options},
};

// The same handlers as operations every controller inherits, by their operation names.
constexpr NamedAction kBaseOperations[] = {
    {"Get", &Controller::Get},
    {"Post", &Controller::Post},
    {"Delete", &Controller::Delete},
    {"Put", &Controller::Put},
    {"Head", &Controller::Head},
    {"Patch", &Controller::Patch},
    {"Options", &Controller::Options},
};

// Freed controller blocks of one thread, by size class.
class ControllerBlocks {
public:
    static constexpr std::size_t kStep = 64;
    static constexpr std::size_t kClasses = 8;  // blocks up to 512 bytes are kept
    static constexpr std::size_t kKeptPerClass = 64;

    // Runs when the thread ends; the kept blocks came from the global operator new, so they go
    // back through the global delete.
    ~ControllerBlocks() {
        for (auto& list : free_) {
            for (void* p : list) ::operator delete(p);
        }
    }

    // Rounds up to whole steps and counts from 0: 1 to 64 bytes give class 0, 65 gives 1, 512
    // gives 7, and 513 gives 8, the first class that is not kept.
    static std::size_t sizeClass(std::size_t size) { return (size + kStep - 1) / kStep - 1; }

    void* take(std::size_t size) {
        std::size_t c = sizeClass(size);
        if (c >= kClasses) return ::operator new(size);
        auto& list = free_[c];
        // Allocates the full size of the class rather than the size asked for, so the block fits
        // any later object of that class: a 70-byte object gets 128 bytes.
        if (list.empty()) return ::operator new((c + 1) * kStep);
        void* p = list.back();
        list.pop_back();
        return p;
    }

    void give(void* p, std::size_t size) {
        std::size_t c = sizeClass(size);
        if (c >= kClasses || free_[c].size() >= kKeptPerClass) {
            ::operator delete(p);
            return;
        }
        // One reservation covers every block the class may keep, so later calls add to the list
        // without allocating.
        if (free_[c].capacity() == 0) free_[c].reserve(kKeptPerClass);
        free_[c].push_back(p);
    }

private:
    std::vector<void*> free_[kClasses];
};

thread_local ControllerBlocks controllerBlocks;

}  // namespace

void* Controller::operator new(std::size_t size) {
    return controllerBlocks.take(size);
}

// The virtual destructor makes the size that of the object's real class, even when deleted through
// a Controller pointer, so the block returns to the class it was taken from. It joins the list of
// the deleting thread.
void Controller::operator delete(void* p, std::size_t size) noexcept {
    controllerBlocks.give(p, size);
}

void Controller::Get() {
    answerMethodNotAllowed();
}

void Controller::Post() {
    answerMethodNotAllowed();
}

void Controller::Delete() {
    answerMethodNotAllowed();
}

void Controller::Put() {
    answerMethodNotAllowed();
}

void Controller::Head() {
    answerMethodNotAllowed();
}

void Controller::Patch() {
    answerMethodNotAllowed();
}

void Controller::Options() {
    answerMethodNotAllowed();
}

bool Controller::respondJson() {
    return routing::respondJson(*ctx_, *settings_);
}

bool Controller::respondJson(const RenderedJson& json) {
    return routing::respondJson(*ctx_, *settings_, json);
}

void Controller::answerMethodNotAllowed() {
    http::Response& response = ctx_->response;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.writeHeader(405);
    response.write("Method Not Allowed\n");
}

// The result points into the class's own list or the static table, so it is good only as long as
// that storage.
const NamedAction* ControllerType::findAction(std::string_view name) const {
    for (const NamedAction& a : actions) {
        if (a.name == name) return &a;
    }
    for (const NamedAction& a : kBaseOperations) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// For an unknown method the returned name is a view of the argument, whose text must outlive the
// action.
NamedAction standardHandler(std::string_view method) {
    for (const NamedAction& h : kStandardHandlers) {
        if (h.name == method) return h;
    }
    return NamedAction{method, nullptr};
}

// The handlers are virtual, so calling through a pointer to Controller::Get still reaches a
// derived class's Get. The missing-handler case throws before the call, as a null member pointer
// cannot be called.
void runAction(Controller& controller, const NamedAction& action) {
    if (!action.run) {
        throw std::runtime_error("'" + std::string(action.name) +
                                 "' method doesn't exist in the controller");
    }
    (controller.*action.run)();
}

}  // namespace routing
