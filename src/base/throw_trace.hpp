#pragma once

#include <string>
#include <vector>

namespace base {

// Every throw on this process records the raw call stack of its throw site (a few return
// addresses in a small per-thread ring); only a failure that recovery handles pays for turning
// them into text. A catch block alone can't do this: by then the failed frames are unwound.

// The exception being handled: its text and the frames of its throw site, innermost first.
struct Failure {
    std::string text;                 // what() of a std::exception, else "unknown failure"
    std::vector<std::string> frames;  // "file:line", else "binary:0xoffset (function)"
};

// Call only inside a catch block (elsewhere: "unknown failure" and no frames). The frames are
// empty when the exception was not thrown on this thread or is too old to be remembered.
Failure currentFailure();

}  // namespace base
