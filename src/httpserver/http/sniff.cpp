/*
 * Picks a media type for a body from at most its first 512 bytes by trying rules in a fixed order,
 * where the first match wins: HTML tags after leading white space, then byte signatures, then an
 * MP4 "ftyp" box, then a test for text, and application/octet-stream when none holds. Every result
 * is a view of a constant literal, so nothing is allocated and the view stays valid after the
 * call. An empty body fails every rule before the text test and passes that one, so it gets
 * text/plain; charset=utf-8.
 */
#include "httpserver/http/sniff.h"

#include <array>
#include <cstdint>

namespace velmora::httpserver {
namespace {

// Bytes past this are never examined; substr clamps it for shorter data, so a body under 512 bytes
// is examined whole.
constexpr size_t kWindow = 512;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kMp4 = "video/mp4";

// Leading white space of the window; vertical tab (0B) is not among it.
constexpr bool IsLeadingSpace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

constexpr std::string_view SkipSpace(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && IsLeadingSpace(static_cast<unsigned char>(w[i]))) ++i;
  return w.substr(i);
}

// HTML tags, tried in this order: letters match either case, the byte after the tag must be a
// space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// One byte beyond the tag is required, so data that ends right after a tag, such as a body of just
// "<HTML", matches no tag.
constexpr bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    const unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'a'-'z' into 'A'-'Z' and leaves bytes from 0x80 up at 0x80 or more;
    // it is done only where the tag byte is a capital, so "<", "!" and "-" must match exactly.
    // Example: "<html>" folds to "<HTML" and matches.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;  // fold a lower-case letter onto its capital
    if (b != t) return false;
  }
  // Because "<B" is tried before "<BODY", a body starting "<BODY>" first fails "<B" on the 'O'
  // after it and only then matches "<BODY".
  const char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// A byte pattern: `mask` has "\x00" where any byte matches and "\xFF" elsewhere.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  // When true the pattern is compared against the window after its leading white space, else
  // against the window itself.
  bool skip_space;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array<Signature, 24> kSignatures = {{
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"sv},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kTextUtf8},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"sv},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"sv},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/vnd.microsoft.icon"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"sv},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"sv},
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"sv},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"sv},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"sv},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"sv},
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, false, "video/webm"sv},
    {"Rar \x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "application/x-rar-compressed"sv},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"sv},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"sv},
}};

// MatchesSignature reads mask[i] for each index of pattern, so the two must have equal lengths; an
// empty pattern would match any data.
constexpr bool SignaturesAreWellFormed() {
  for (const Signature& s : kSignatures) {
    if (s.pattern.size() != s.mask.size() || s.pattern.empty()) return false;
  }
  return true;
}
static_assert(SignaturesAreWellFormed(), "each pattern needs a mask of its own length");
// 17 tags plus 24 signatures plus 2 make 43, so resizing either table stops the build until this
// total is changed too.
static_assert(kHtmlTags.size() + kSignatures.size() + 2 == 43, "43 rows in all");

// Data shorter than the pattern never matches. A mask byte of 00 reduces both sides to zero, so
// for example the four bytes after "RIFF" may hold anything.
constexpr bool MatchesSignature(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    const unsigned char mask = static_cast<unsigned char>(s.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & mask) !=
        (static_cast<unsigned char>(s.pattern[i]) & mask)) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names the brand "mp4" (major or compatible).
constexpr bool MatchesMp4(std::string_view w) {
  if (w.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(w[i])); };
  const uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A box size that is a multiple of 4 and no larger than the window keeps every 3-byte read below
  // inside w, since at never exceeds box_size - 4.
  if (box_size % 4 != 0 || box_size > w.size()) return false;
  if (w.substr(4, 4) != "ftyp") return false;
  // Example: a box size of 24 tests offsets 8, 16 and 20; a box size of 12 tests only offset 8,
  // and one below 12, zero included, tests none.
  for (uint32_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (w.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Bytes that mark data as binary; ESC (1B) and everything from 80 up count as text.
constexpr bool IsBinaryByte(unsigned char b) {
  // Tab, LF, FF, CR and ESC lie outside these ranges, so they pass as text.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// True for an empty view, which makes an all-white-space body text as well.
constexpr bool MatchesText(std::string_view rest) {
  for (char c : rest) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  const std::string_view window = data.substr(0, kWindow);
  // HTML tags, signatures with skip_space and the text test use this view; the other signatures
  // and the MP4 test see the window unchanged.
  const std::string_view after_space = SkipSpace(window);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(after_space, tag)) return kHtml;
  }
  for (const Signature& s : kSignatures) {
    if (MatchesSignature(s.skip_space ? after_space : window, s)) return s.type;
  }
  if (MatchesMp4(window)) return kMp4;
  if (MatchesText(after_space)) return kTextUtf8;
  return kOctetStream;
}

}  // namespace velmora::httpserver
