#include "base/throw_trace.hpp"

#include <array>
#include <backtrace.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace base {

namespace {

constexpr int kMaxFrames = 64;
// A few throws back, so exceptions thrown and caught while the failure unwinds (inside
// destructors, say) don't hide the failure's own record.
constexpr int kRingSize = 4;

struct ThrowRecord {
    const void* object;
    const std::type_info* type;
    const void* throwSite;  // the return address into the code that threw
    int depth;
    void* addresses[kMaxFrames];
};

struct ThrowRing {
    ThrowRecord records[kRingSize];
    unsigned next;
};

thread_local constinit ThrowRing ring{};

void recordThrow(const void* object, const std::type_info* type, const void* throwSite) {
    ThrowRecord& record = ring.records[ring.next % kRingSize];
    ++ring.next;
    record.object = object;
    record.type = type;
    record.throwSite = throwSite;
    record.depth = ::backtrace(record.addresses, kMaxFrames);
}

// The first backtrace() loads the unwinder; do it at start-up, not inside the first throw.
[[maybe_unused]] const int warmUp = [] {
    void* address;
    return ::backtrace(&address, 1);
}();

const ThrowRecord* findRecord(const void* object, const std::type_info* type) {
    if (type == nullptr) return nullptr;
    for (int i = 1; i <= kRingSize; ++i) {
        const ThrowRecord& record = ring.records[(ring.next - i) % kRingSize];
        if (record.type == nullptr || *record.type != *type) continue;
        if (object == nullptr || record.object == object) return &record;
    }
    return nullptr;
}

void ignoreError(void*, const char*, int) {}

backtrace_state* symbolState() {
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    return state;
}

std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

int addSourceLine(void* data, uintptr_t, const char* file, int line, const char*) {
    if (file != nullptr) {
        auto& lines = *static_cast<std::vector<std::string>*>(data);
        lines.push_back(std::string(file) + ":" + std::to_string(line));
    }
    return 0;
}

void keepSymbol(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
    if (name != nullptr) *static_cast<std::string*>(data) = demangled(name);
}

// Without debug information: the binary, the offset within it and the function when known.
std::string binaryFrame(uintptr_t pc) {
    Dl_info info{};
    std::string binary = "?";
    uintptr_t offset = pc;
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
        binary = info.dli_fname;
        offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    char address[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(address, sizeof address, "0x%zx", size_t(offset));
    std::string function;
    if (backtrace_state* state = symbolState()) {
        backtrace_syminfo(state, pc, keepSymbol, ignoreError, &function);
    }
    if (function.empty() && info.dli_sname != nullptr) function = demangled(info.dli_sname);
    std::string frame = binary + ":" + address;
    if (!function.empty()) frame += " (" + function + ")";
    return frame;
}

std::vector<std::string> frameLines(const ThrowRecord& record) {
    // One failure's frames are read at a time: libbacktrace fills its tables on first use and
    // publishes them with atomics of its own, which the thread sanitizer cannot see, so two
    // failures on two threads would show as a race. Failures are rare; the wait costs nothing.
    static std::mutex reading;
    std::lock_guard lock(reading);
    std::vector<std::string> lines;
    backtrace_state* state = symbolState();
    // Frames before the throw site lie in the hook (and in whatever wraps backtrace()).
    int first = 0;
    while (first < record.depth && record.addresses[first] != record.throwSite) ++first;
    if (first == record.depth) first = 0;
    for (int i = first; i < record.depth; ++i) {
        // A return address points past its call; one byte back lies within the call's line.
        uintptr_t pc = reinterpret_cast<uintptr_t>(record.addresses[i]) - 1;
        size_t before = lines.size();
        if (state != nullptr) backtrace_pcinfo(state, pc, addSourceLine, ignoreError, &lines);
        if (lines.size() == before) lines.push_back(binaryFrame(pc));
    }
    return lines;
}

}  // namespace

Failure currentFailure() {
    if (!std::current_exception()) return {"unknown failure", {}};
    const std::type_info* type = abi::__cxa_current_exception_type();
    Failure failure;
    const void* object = nullptr;
    try {
        throw;
    } catch (const std::exception& e) {
        failure.text = e.what();
        object = dynamic_cast<const void*>(&e);
    } catch (...) {
        failure.text = "unknown failure";
    }
    if (const ThrowRecord* record = findRecord(object, type)) failure.frames = frameLines(*record);
    return failure;
}

}  // namespace base

// Interposes the C++ runtime's throw entry so each throw site's stack is on record before the
// stack unwinds; then hands over to the runtime's own. The type is declared void* as the
// compiler's own implicit declaration has it.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    base::recordThrow(
        object, static_cast<const std::type_info*>(type), __builtin_return_address(0));
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const Throw runtimeThrow = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (runtimeThrow == nullptr) std::abort();
    runtimeThrow(object, type, destructor);
    __builtin_unreachable();
}
