/*
 * Checks the text and the stack frames that base::currentFailure reports for the exception being
 * handled. Small helpers throw from known places: directly, from within the C++ library, and with
 * a type that is not an exception class. Each test catches the failure, takes the record inside
 * the catch block and looks for the helper among the frames.
 */
#include "base/throw_trace.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Written by throwAtKnownLine just before it throws, so it is meaningful only after that call.
int throwLine = 0;

// Without noinline the helper could be merged into its caller and have no frame of its own to
// find.
[[gnu::noinline]] void throwAtKnownLine() {
    // The throw has to stay on the very next line, or the recorded number no longer matches the
    // frame.
    throwLine = __LINE__ + 1;
    throw std::runtime_error("boom");
}

[[gnu::noinline]] int readPastTheEnd() {
    std::vector<int> empty;
    return empty.at(3);  // thrown inside the C++ library
}

[[gnu::noinline]] void throwAnInt() {
    throw 42;
}

// A frame names the function by its source line ("file:line") with debug information, or by
// its symbol without.
bool namesFrame(const std::vector<std::string>& frames,
                const std::string& sourceLine,
                const std::string& function) {
    // Either match is enough. A caller that passes only "throw_trace_test.cpp:" accepts a frame
    // from any line of that file.
    for (const auto& frame : frames) {
        if (frame.find(sourceLine) != std::string::npos) return true;
        if (frame.find(function) != std::string::npos) return true;
    }
    return false;
}

std::string lines(const std::vector<std::string>& frames) {
    std::string text;
    for (const auto& f : frames) text += f + "\n";
    return text;
}

TEST(CurrentFailure, FramesStartAtTheThrowSite) {
    base::Failure failure;
    try {
        throwAtKnownLine();
    } catch (...) {
        failure = base::currentFailure();
    }
    EXPECT_EQ(failure.text, "boom");
    // Stops the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(failure.frames.empty());
    // Only the first frame is handed over, so the throwing function has to be the innermost one
    // and not merely present.
    EXPECT_TRUE(namesFrame({failure.frames.front()},
                           "throw_trace_test.cpp:" + std::to_string(throwLine),
                           "throwAtKnownLine"))
        << lines(failure.frames);
    // The test body that called it is further out.
    EXPECT_TRUE(namesFrame(failure.frames, "throw_trace_test.cpp:", "FramesStartAtTheThrowSite"))
        << lines(failure.frames);
}

TEST(CurrentFailure, ThrowsInsideTheCppLibraryAreCaughtToo) {
    base::Failure failure;
    try {
        readPastTheEnd();
    } catch (...) {
        failure = base::currentFailure();
    }
    // The wording of the message belongs to the standard library, so just one word of it is
    // checked.
    EXPECT_NE(failure.text.find("vector"), std::string::npos);
    EXPECT_TRUE(namesFrame(failure.frames, "throw_trace_test.cpp:", "readPastTheEnd"))
        << lines(failure.frames);
}

TEST(CurrentFailure, AFailureOfAnyTypeIsAnUnknownFailure) {
    base::Failure failure;
    try {
        throwAnInt();
    } catch (...) {
        failure = base::currentFailure();
    }
    // An int has no what() to take a text from, yet its frames are still recorded.
    EXPECT_EQ(failure.text, "unknown failure");
    EXPECT_TRUE(namesFrame(failure.frames, "throw_trace_test.cpp:", "throwAnInt"))
        << lines(failure.frames);
}

TEST(CurrentFailure, ThrowsCaughtWhileHandlingDoNotHideTheFailure) {
    base::Failure failure;
    try {
        throwAtKnownLine();
    } catch (...) {
        try {
            // This exception is over before the record is taken, which makes the outer one current
            // again. Keeping just the latest throw would report the frames of the wrong one.
            throw std::logic_error("inner");
        } catch (const std::logic_error&) {
        }
        failure = base::currentFailure();
    }
    EXPECT_EQ(failure.text, "boom");
    EXPECT_TRUE(namesFrame(
        failure.frames, "throw_trace_test.cpp:" + std::to_string(throwLine), "throwAtKnownLine"))
        << lines(failure.frames);
}

TEST(CurrentFailure, OutsideACatchBlockThereIsNoFailure) {
    base::Failure failure = base::currentFailure();
    EXPECT_EQ(failure.text, "unknown failure");
    EXPECT_TRUE(failure.frames.empty());
}

}  // namespace
