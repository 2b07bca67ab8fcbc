// Lets a measurement ask a process to hand its free heap back: LD_PRELOAD it; on SIGUSR2 a
// thread of its own calls malloc_trim(0) (never from a signal handler, where it may not run)
// and prints the allocator's figures on stderr.
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static sigset_t wanted;

static void* trimmer(void* unused) {
    (void)unused;
    for (;;) {
        int signal = 0;
        if (sigwait(&wanted, &signal) != 0) continue;
        malloc_trim(0);
        struct mallinfo2 info = mallinfo2();
        char line[160];
        int n = snprintf(line,
                         sizeof line,
                         "trimmed: in use %zu KiB, free in the heap %zu KiB\n",
                         (info.uordblks + info.hblkhd) / 1024,
                         info.fordblks / 1024);
        if (n > 0) write(2, line, (size_t)n);
    }
    return NULL;
}

// Every thread the process makes later inherits the blocked signal, so only sigwait gets it.
__attribute__((constructor)) static void install(void) {
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &wanted, NULL);
    pthread_t thread;
    if (pthread_create(&thread, NULL, trimmer, NULL) == 0) pthread_detach(thread);
}
