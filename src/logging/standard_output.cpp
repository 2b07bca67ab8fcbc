#include "logging/standard_output.hpp"

#include "logging/dropped_lines.hpp"
#include "logging/whole_lines.hpp"

#include <mutex>
#include <unistd.h>

namespace logging {

namespace {

std::mutex outputMutex;
// The descriptor's flags are shared with whoever else holds it (a terminal, the shell's pipe),
// so it stays blocking; the writer polls for room instead.
WholeLineWriter writer(Room::polled);  // guarded by outputMutex

}  // namespace

void writeStandardOutput(std::string_view text) {
    static DroppedLines& dropped = DroppedLines::of(kConsoleOutputName);
    const std::lock_guard lock(outputMutex);
    if (const int error = writer.write(STDOUT_FILENO, text); error != 0) dropped.drop(error);
}

}  // namespace logging
