/*
 * Converts text between UTF-8 and UTF-16 in both directions, replacing bad input with U+FFFD
 * rather than failing. One decoder serves both the whole-text conversion and the console prefix
 * conversion; the two differ only in whether an incomplete sequence at the end is held back.
 * ChunkUnits then cuts UTF-16 text into pieces that never split a surrogate pair.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace velmora::platform {

namespace {

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    // Example: U+1F600 minus 0x10000 is 0xF600. The high ten bits give 0xD800 + 0x3D = 0xD83D and
    // the low ten bits give 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes all of bytes; when `hold` is set, stops before an incomplete sequence at the end.
std::size_t Decode(std::string_view bytes, std::u16string* out, bool hold) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t len;
    switch (ReadUtf8(bytes, i, &cp, &len)) {
      case Utf8::kValid:
        AppendUtf16(cp, out);
        i += len;
        break;
      case Utf8::kIncomplete:
        // Returning i leaves the incomplete tail unconsumed, so the caller can prepend it to the
        // next bytes.
        if (hold) return i;
        [[fallthrough]];
      case Utf8::kInvalid:
        // Only one byte is consumed, so the bytes after a bad lead are read again. Without hold, a
        // trailing "\xE2\x82" therefore becomes two U+FFFD.
        out->push_back(kReplacementChar);
        ++i;
        break;
    }
  }
  return i;
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
      // Reverses AppendUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHigh(text[i]) || IsLow(text[i])) {
      cp = kReplacementChar;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  Decode(text, &out, false);
  return out;
}

std::size_t DecodeUtf8Prefix(std::string_view bytes, std::u16string* out) {
  return Decode(bytes, out, true);
}

std::size_t ChunkUnits(std::u16string_view units, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < max_chars && i < units.size(); ++chars) {
    // A valid pair counts as one character and two units, and an unpaired surrogate counts as one
    // of each. For "a" followed by a pair, max_chars 2 gives 3.
    i += (IsHigh(units[i]) && i + 1 < units.size() && IsLow(units[i + 1])) ? 2 : 1;
  }
  return i;
}

}  // namespace velmora::platform
