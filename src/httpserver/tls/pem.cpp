#include "httpserver/tls/pem.h"

#include <array>
#include <cstdint>

namespace velmora::httpserver {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kBeginMarkerAfterLf = "\n-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kEndMarkerAfterLf = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBodyBlanks = " \t\r\n";
constexpr std::string_view kEndLineBlanks = " \t\r";

// Splits off the first line of `rest` (without its line feed) and advances past the line feed.
std::string_view TakeLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  const std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

std::string_view TrimBlanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The BEGIN line loses a carriage return before its line feed, then trailing spaces and tabs.
std::string_view TrimBeginLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Offset of the next "-----BEGIN " that starts a line; `rest` always starts a line.
std::size_t FindBegin(std::string_view rest) {
  if (rest.starts_with(kBeginMarker)) return 0;
  const std::size_t at = rest.find(kBeginMarkerAfterLf);
  return at == std::string_view::npos ? at : at + 1;
}

// Blocks may hold private keys: scratch copies are overwritten before their memory goes back.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr std::array<std::int8_t, 256> kBase64Values = MakeBase64Table();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last_quad = i + 4 == text.size();
    std::uint32_t quad = 0;
    int fill = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      quad <<= 6;
      if (c == '=') {
        // Fill may only close the last group and stand in its last one or two places.
        if (!last_quad || j < 2) {
          Wipe(out);
          return std::nullopt;
        }
        ++fill;
        continue;
      }
      const int v = kBase64Values[static_cast<unsigned char>(c)];
      if (v < 0 || fill > 0) {
        Wipe(out);
        return std::nullopt;
      }
      quad |= static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(quad >> 16));
    if (fill < 2) out.push_back(static_cast<char>((quad >> 8) & 0xff));
    if (fill < 1) out.push_back(static_cast<char>(quad & 0xff));
  }
  return out;
}

std::optional<PemBlock> NextPemBlock(std::string_view& rest) {
  for (;;) {
    const std::size_t begin = FindBegin(rest);
    if (begin == std::string_view::npos) {
      rest = {};
      return std::nullopt;
    }
    rest.remove_prefix(begin + kBeginMarker.size());
    // From here on, `rest` is what follows the lines read so far: a failed candidate resumes there.
    const std::string_view type_line = TrimBeginLine(TakeLine(rest));
    if (!type_line.ends_with(kDashes)) continue;

    PemBlock block;
    block.type = type_line.substr(0, type_line.size() - kDashes.size());
    for (;;) {
      std::string_view after = rest;
      const std::string_view line = TakeLine(after);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(TrimBlanks(line.substr(0, colon)),
                                 TrimBlanks(line.substr(colon + 1)));
      rest = after;
    }

    std::string_view body;
    std::string_view end_line;
    if (block.headers.empty() && rest.starts_with(kEndMarker)) {
      end_line = rest;  // an empty body: the end line follows the BEGIN line directly
    } else {
      const std::size_t at = rest.find(kEndMarkerAfterLf);
      if (at == std::string_view::npos) continue;
      body = rest.substr(0, at);
      end_line = rest.substr(at + 1);
    }
    end_line.remove_prefix(kEndMarker.size());
    if (!end_line.starts_with(block.type)) continue;
    end_line.remove_prefix(block.type.size());
    if (!end_line.starts_with(kDashes)) continue;
    end_line.remove_prefix(kDashes.size());
    std::string_view after_block = end_line;
    if (TakeLine(after_block).find_first_not_of(kEndLineBlanks) != std::string_view::npos) {
      continue;
    }

    std::string compact;
    compact.reserve(body.size());
    for (const char c : body) {
      if (kBodyBlanks.find(c) == std::string_view::npos) compact.push_back(c);
    }
    std::optional<std::string> bytes = DecodeBase64(compact);
    Wipe(compact);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    rest = after_block;
    return block;
  }
}

}  // namespace velmora::httpserver
