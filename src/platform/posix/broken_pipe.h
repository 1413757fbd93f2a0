#pragma once
// Whether SIGPIPE is ignored process-wide (see InstallSignalDispositions). While it is, a send
// to a gone peer cannot raise it, and sendfile(2), which has no MSG_NOSIGNAL, needs no signal
// mask around each call. Cleared again before the console's broken-pipe rule restores the
// default action.
#include <atomic>

namespace velmora::platform {

inline std::atomic<bool> g_broken_pipe_ignored{false};

}  // namespace velmora::platform
