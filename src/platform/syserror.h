#pragma once
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

// The system's description of an error number, first letter lowered ("no such file or directory").
std::string SysErrorText(int err);

// "op path: reason", the error of a file operation.
Error PathError(std::string_view op, std::string_view path, int err);
// "call: reason", the error of a system call.
Error SyscallError(std::string_view call, int err);

}  // namespace velmora::platform
