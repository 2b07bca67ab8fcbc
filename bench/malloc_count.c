// Counts heap allocations of a process: LD_PRELOAD it; SIGPWR prints the count on stderr
// (the service keeps SIGUSR1 for reopening its log files).
#define _GNU_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static atomic_long allocations;

void* malloc(size_t size) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_malloc(size);
}

static void report(int signal) {
    (void)signal;
    char line[64];
    int n = snprintf(line, sizeof line, "allocations %ld\n", atomic_load(&allocations));
    if (n > 0) write(2, line, (size_t)n);
}

__attribute__((constructor)) static void install(void) { signal(SIGPWR, report); }
