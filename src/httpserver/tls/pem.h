#pragma once
// A pure reader of PEM blocks: no I/O, no crypto library, safe on any input.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::httpserver {

struct PemBlock {
  std::string type;  // the text between "BEGIN " and "-----"
  std::vector<std::pair<std::string, std::string>> headers;  // "Name: value" lines, trimmed
  std::string bytes;                                         // the decoded body
};

// Finds the next well-formed block in `rest` and advances `rest` past its end line. Text outside
// blocks and malformed candidates are passed over silently; the search resumes after the lines
// of a malformed candidate that were already read (its BEGIN line and header lines), so a good
// block further down is still found. Returns nullopt (and leaves `rest` empty) when no block is
// left. `rest` must start at the beginning of the input or directly after a line feed, which is
// what this function leaves behind.
std::optional<PemBlock> NextPemBlock(std::string_view& rest);

// Standard base64 (RFC 4648 alphabet, "=" fill) with no white space; nullopt when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace velmora::httpserver
