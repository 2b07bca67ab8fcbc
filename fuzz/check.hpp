#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant stops the run with its text; libFuzzer then keeps the input as a crash.
// Unlike assert, it stays on in every build type.
#define FUZZ_CHECK(condition) \
    ((condition) ? void(0) : fuzz::invariantBroken(#condition, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void invariantBroken(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace fuzz
