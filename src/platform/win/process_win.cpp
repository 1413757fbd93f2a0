#include <windows.h>

#include "platform/process.h"

namespace velmora::platform {

namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ::ExitProcess(2);
  return FALSE;  // close, log-off, shut-down: the system's own handling
}

}  // namespace

void InstallSignalDispositions() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void Exit(int status) { ::ExitProcess(static_cast<UINT>(status)); }

}  // namespace velmora::platform
