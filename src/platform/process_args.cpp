/*
 * Builds the process's argument list and holds the process-wide default option set. On Windows the
 * arguments come from the system's command line, split by CommandLineToArgvW, and each element
 * goes through ArgumentFromUtf16. On other systems argv is copied. The default set is made by
 * InitCommandLine, or with an empty program path by the first CommandLine call when none was made.
 * ParseCommandLine ends the process unless parsing finishes.
 */
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <unistd.h>

#include <memory>

#include "base/utf16.h"
#include "platform/log.h"

namespace velmora::platform {

std::string ArgumentFromUtf16(std::u16string_view arg) {
  return Utf16ToUtf8(arg.substr(0, kMaxArgumentUnits));
}

#ifdef _WIN32

std::vector<std::string> SplitCommandLine(std::u16string_view command_line) {
  const std::u16string line(command_line);  // NUL-terminated for the system
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  std::vector<std::string> args;
  // A refused split gives an empty list, without even the program path.
  if (list == nullptr) return args;
  // Every element is kept, however many there are: each is a short text by then.
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(ArgumentFromUtf16(reinterpret_cast<const char16_t*>(list[i])));
  }
  ::LocalFree(list);
  return args;
}

std::vector<std::string> ProcessArguments(int, char**) {
  return SplitCommandLine(reinterpret_cast<const char16_t*>(::GetCommandLineW()));
}

#else

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> args;
  // Stops at the first null entry, even when argc counts more.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

#endif

namespace {
std::unique_ptr<OptionSet>& DefaultSet() {
  static std::unique_ptr<OptionSet> set;
  return set;
}
}  // namespace

void InitCommandLine(std::string program_path) {
  DefaultSet() = std::make_unique<OptionSet>(std::move(program_path), WriteStderr);
}

OptionSet& CommandLine() {
  if (!DefaultSet()) InitCommandLine("");
  return *DefaultSet();
}

void ParseCommandLine(const std::vector<std::string>& args) {
  // _exit ends the process without running static destructors or exit handlers.
  if (CommandLine().Parse(args) != OptionSet::Outcome::kDone) ::_exit(2);
}

}  // namespace velmora::platform
