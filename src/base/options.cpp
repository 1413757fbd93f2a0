/*
 * Parses command-line flags into variables that callers register beforehand, and converts integer
 * flag values. StringVar and IntVar store the default in the caller's variable at once and keep a
 * pointer to it, so the variable must outlive the set. Parse then writes through that pointer for
 * each flag it meets. Every message and the usage block go through the writer, and each failure
 * writes its message line before the usage block.
 */
#include "base/options.h"

#include <algorithm>
#include <memory>

#include "base/text.h"

namespace velmora::platform {

namespace {

constexpr std::string_view kConversionRoutine = "ParseInteger";
constexpr std::string_view kInvalidSyntax = "invalid syntax";
constexpr std::string_view kOutOfRange = "value out of range";

// Builds the error text, for example: ParseInteger: parsing "12a": invalid syntax.
Error ConversionError(std::string_view text, std::string_view reason) {
  std::string msg(kConversionRoutine);
  msg += ": parsing ";
  msg += Quote(text);
  msg += ": ";
  msg += reason;
  return Error{std::move(msg), 0};
}

// Letters count from 10 so that hex digits work in either case. 99 is above every base used here,
// so any other byte fails the d >= base test.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return ConversionError(text, kInvalidSyntax);
  bool negative = false;
  // The sign comes before the base prefix: "-0x10" gives -16. A lone "+" or "-" is invalid.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return ConversionError(text, kInvalidSyntax);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    // "0x" with no digits after it is invalid syntax.
    if (s.empty()) return ConversionError(text, kInvalidSyntax);
  } else if (s[0] == '0') {
    base = 8;  // the leading "0" stays: it is a digit
  }
  uint64_t magnitude = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(DigitValue(c));
    // A digit too large for the base is a syntax error, not a range error: "08" fails because 8 >=
    // 8.
    if (d >= base) return ConversionError(text, kInvalidSyntax);
    // The magnitude is built unsigned, and these builtins catch any step that would pass 2^64 - 1.
    if (__builtin_mul_overflow(magnitude, base, &magnitude) ||
        __builtin_add_overflow(magnitude, d, &magnitude)) {
      return ConversionError(text, kOutOfRange);
    }
  }
  constexpr uint64_t kMaxPositive = (uint64_t{1} << 63) - 1;
  if (negative) {
    // A negative value may reach 2^63. "-9223372036854775808" wraps through 0 - magnitude to
    // INT64_MIN.
    if (magnitude > kMaxPositive + 1) return ConversionError(text, kOutOfRange);
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return ConversionError(text, kOutOfRange);
  return static_cast<int64_t>(magnitude);
}

OptionSet::OptionSet(std::string program_path, Writer writer)
    : program_path_(std::move(program_path)), writer_(std::move(writer)) {}

void OptionSet::StringVar(std::string* variable, std::string name, std::string value,
                          std::string usage) {
  *variable = value;
  // default_text keeps the default as text for the usage block. Integer defaults are kept as their
  // decimal form.
  options_.push_back(
      {std::move(name), std::move(usage), std::move(value), true, variable, nullptr});
}

void OptionSet::IntVar(int64_t* variable, std::string name, int64_t value, std::string usage) {
  *variable = value;
  options_.push_back(
      {std::move(name), std::move(usage), std::to_string(value), false, nullptr, variable});
}

OptionSet::Option* OptionSet::Find(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

void OptionSet::PrintUsage() const {
  writer_("Usage of " + program_path_ + ":\n");
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    std::string lines =
        "  -" + o->name + " " + (o->is_text ? "string" : "int") + "\n    \t" + o->usage;
    // A default is shown only when it is not the zero value: a text one when non-empty (quoted),
    // an integer one when not "0".
    if (o->is_text && !o->default_text.empty()) {
      lines += " (default " + Quote(o->default_text) + ")";
    } else if (!o->is_text && o->default_text != "0") {
      lines += " (default " + o->default_text + ")";
    }
    lines += "\n";
    writer_(lines);
  }
}

void OptionSet::Fail(const std::string& message) const {
  writer_(message + "\n");
  PrintUsage();
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an argument without a leading '-' ends parsing with kDone. Later arguments are
    // left unread.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::kDone;
    if (arg == "--") return Outcome::kDone;
    std::string_view name(arg);
    // One or two dashes are accepted, so "-n=3" and "--n=3" are the same.
    name.remove_prefix(name.size() >= 2 && name[1] == '-' ? 2 : 1);
    // Refuses forms such as "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + arg);
      return Outcome::kFailed;
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The value is everything after the first '=', possibly empty. An empty integer value then
    // fails in ParseInteger.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Option* o = Find(name);
    if (o == nullptr) {
      // "help" and "h" act as help only when no option of that name is registered.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Outcome::kHelp;
      }
      Fail("flag provided but not defined: -" + std::string(name));
      return Outcome::kFailed;
    }
    if (!has_value) {
      if (i >= args.size()) {
        Fail("flag needs an argument: -" + std::string(name));
        return Outcome::kFailed;
      }
      // Without '=', the next argument is taken as the value even when it begins with '-'.
      value = args[i++];
    }
    if (o->is_text) {
      *o->text_variable = std::string(value);
    } else {
      // Integer options go through ParseInteger, so "0x10" stores 16 and "010" stores 8.
      auto r = ParseInteger(value);
      if (!r.ok()) {
        Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
             r.error().text);
        return Outcome::kFailed;
      }
      *o->int_variable = *r;
    }
  }
  return Outcome::kDone;
}

}  // namespace velmora::platform
