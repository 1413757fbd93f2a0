#pragma once
// Signal dispositions the program runs with, set once at the start of main before any thread.
//   SIGINT, SIGHUP: default (the process dies by the signal) unless started ignored.
//   SIGTERM: default, even when started ignored.
//   SIGQUIT, SIGABRT, SIGILL, SIGTRAP, SIGSYS, SIGSTKFLT: a diagnostic dump on standard error
//     (the signal, every thread's stack as far as it can be had, the registers of the thread
//     that got the signal), then exit status 2.
//   SIGPIPE: ignored, so that writes to a gone peer fail with EPIPE (console streams re-raise it).
//   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR, SIGIO, and the
//     real-time signals from 34 up: received by a handler that does nothing.
// Signals blocked by the parent are unblocked.

namespace velmora::platform {

void InstallSignalDispositions();

// Ends the process at once with the status: nothing of ours is buffered, and other threads
// must not see static objects torn down under them.
[[noreturn]] void Exit(int status);

}  // namespace velmora::platform
