#pragma once

// The signals the service acts on. They are blocked in every thread from the start of main and
// read from a descriptor by a thread of the process's own, so no signal handler ever runs: what
// a signal does (a line, a drain, a reopen) runs as ordinary code.
#include "base/unique_fd.hpp"
#include "logging/logger.hpp"

#include <string>
#include <sys/types.h>

namespace process {

// Blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2 and SIGCHLD in the calling thread, which
// every thread started afterwards inherits, and ignores SIGPIPE. A signal ignored when the
// process started (nohup) stays ignored and is not held. Once, at the start of main, before any
// thread starts.
void holdSignals();

// In a child between fork and exec (async-signal-safe): its program starts with no signal
// blocked, as any process does.
void releaseSignals() noexcept;

// A signalfd of the held signals, non-blocking; empty when it cannot be made.
base::UniqueFd heldSignals();

// The next held signal the descriptor has, or 0 when it has none now.
int nextSignal(int signals);

// "SIGTERM", "SIGINT", ...
const char* signalName(int signal);

// Ends the process as `signal`'s default action does: killed by it, or, as process 1 (which
// the kernel spares every signal left to its default action), exit status 128 + the signal.
// The Unix-domain socket files the listeners made go first.
[[noreturn]] void endBySignal(int signal);

// SIGUSR1: opens the log files of `log` again by their names (after a rotation moved them), with
// a line that `who` ("process 4711") did, and one for each file that could not be reopened.
void reopenLogs(logging::Logger& log, const std::string& who);

// Reaps every child that has ended and is not waited for otherwise: as process 1 of a PID
// namespace the service inherits the orphans of the whole namespace.
void reapEndedChildren();

}  // namespace process
