#include "base/utf16.h"

namespace velmora::platform {

namespace {

enum class Decode { kValid, kInvalid, kIncomplete };

// Reads one UTF-8 sequence at the start of s (not empty): a valid character with its length,
// an invalid first byte, or an incomplete start that later bytes could still complete.
Decode DecodeOne(std::string_view s, char32_t* cp, std::size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *cp = b0;
    *len = 1;
    return Decode::kValid;
  }
  std::size_t need;
  char32_t value;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Decode::kInvalid;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return Decode::kIncomplete;
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return Decode::kInvalid;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  *len = need;
  return Decode::kValid;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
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
    switch (DecodeOne(bytes.substr(i), &cp, &len)) {
      case Decode::kValid:
        AppendUtf16(cp, out);
        i += len;
        break;
      case Decode::kIncomplete:
        if (hold) return i;
        [[fallthrough]];
      case Decode::kInvalid:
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
    i += (IsHigh(units[i]) && i + 1 < units.size() && IsLow(units[i + 1])) ? 2 : 1;
  }
  return i;
}

}  // namespace velmora::platform
