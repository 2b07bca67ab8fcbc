// The fuzz build's account of a failure a handler did not recover: clang cannot build the
// service's throw interposition (it needs GCC's libbacktrace and redeclares __cxa_throw), so a
// failure here is its text alone, without the frames of its throw site.

#include "base/throw_trace.hpp"

#include <exception>

namespace base {

Failure currentFailure() {
    try {
        throw;
    } catch (const std::exception& e) {
        return Failure{e.what(), {}};
    } catch (...) {
        return Failure{"unknown failure", {}};
    }
}

}  // namespace base
