#pragma once
// Command-line options: a set of text and integer options with defaults and usage texts, the
// parse with its messages and usage block, and the integer conversion.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// Integer conversion: optional sign, base prefix ("0x"/"0X" hex, leading "0" octal, else
// decimal), full signed 64-bit range. Error text: "ParseInteger: parsing %q: reason" with the
// reason "invalid syntax" or "value out of range".
Result<int64_t> ParseInteger(std::string_view text);

class OptionSet {
 public:
  enum class Outcome {
    kDone,    // every option met was accepted
    kHelp,    // "-h" or "-help": the usage block was written
    kFailed,  // a message line and the usage block were written
  };
  // Receives each piece of output (message line, heading, one option's two lines).
  using Writer = std::function<void(std::string_view)>;

  // program_path names the set in the usage heading.
  OptionSet(std::string program_path, Writer writer);

  // Each stores the default in the variable and adds the option to the set.
  void StringVar(std::string* variable, std::string name, std::string value, std::string usage);
  void IntVar(int64_t* variable, std::string name, int64_t value, std::string usage);

  // Parses the arguments after the program path; stops at the first failure.
  Outcome Parse(const std::vector<std::string>& args);

  // The usage block: heading, then two lines per option in byte order of the names.
  void PrintUsage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string default_text;
    bool is_text;
    std::string* text_variable;
    int64_t* int_variable;
  };
  void Fail(const std::string& message) const;
  Option* Find(std::string_view name);

  std::string program_path_;
  Writer writer_;
  std::vector<Option> options_;  // in the order of registration
};

}  // namespace velmora::platform
