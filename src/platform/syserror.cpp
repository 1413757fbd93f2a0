#include "platform/syserror.h"

#include <string.h>

namespace velmora::platform {

std::string SysErrorText(int err) {
  char buf[256];
  // The GNU form returns the description, in buf or in a static table.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SysErrorText(err);
  return Error{std::move(text), err};
}

Error SyscallError(std::string_view call, int err) {
  std::string text(call);
  text += ": ";
  text += SysErrorText(err);
  return Error{std::move(text), err};
}

}  // namespace velmora::platform
