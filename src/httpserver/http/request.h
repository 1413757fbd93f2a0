#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace velmora::httpserver {

// Canonical field name: when every byte is a token byte, first letter and every letter after
// "-" upper case, all other letters lower case; otherwise unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same into `out` (its storage reused); true when the name is a token name, the only kind
// that has a canonical form of its own.
bool CanonicalizeInto(std::string_view name, std::string& out);

namespace internal {
// Bytes allowed in a token, as a table: names are checked byte by byte on every lookup.
inline constexpr std::array<bool, 256> kTokenBytes = platform::AlphanumericAnd("!#$%&'*+-.^_`|~");
}  // namespace internal

inline bool IsTokenByte(unsigned char c) { return internal::kTokenBytes[c]; }

// A field name that can go on the wire: not empty, token bytes only. Other names could break a
// head.
inline bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Where a name first departs from canonical form (see CanonicalHeaderKey): the position of the
// first letter in the wrong case, the name's size when there is none, or npos when a byte
// before that position is not a token byte.
constexpr std::size_t FirstCaseFault(std::string_view name) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!internal::kTokenBytes[static_cast<unsigned char>(c)]) return std::string_view::npos;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return i;
    upper = c == '-';
  }
  return name.size();
}

// A field name written into the program, checked when the program is built to be a canonical
// token name: setting one skips the canonicalisation and the case-blind search that names from
// outside need.
class FieldName {
 public:
  consteval explicit FieldName(std::string_view name) : name_(name) {
    if (name.empty() || FirstCaseFault(name) != name.size()) {
      throw "field name not in canonical form";  // stops the build
    }
  }
  constexpr std::string_view text() const { return name_; }

 private:
  std::string_view name_;
};

// The names the program sets or looks up itself.
namespace field {
inline constexpr FieldName kAcceptRanges{"Accept-Ranges"};
inline constexpr FieldName kConnection{"Connection"};
inline constexpr FieldName kContentLength{"Content-Length"};
inline constexpr FieldName kContentRange{"Content-Range"};
inline constexpr FieldName kContentType{"Content-Type"};
inline constexpr FieldName kDate{"Date"};
inline constexpr FieldName kExpect{"Expect"};
inline constexpr FieldName kHost{"Host"};
inline constexpr FieldName kLastModified{"Last-Modified"};
inline constexpr FieldName kLocation{"Location"};
inline constexpr FieldName kTrailer{"Trailer"};
inline constexpr FieldName kTransferEncoding{"Transfer-Encoding"};
inline constexpr FieldName kContentTypeOptions{"X-Content-Type-Options"};
}  // namespace field

// Field name -> values in arrival order. Names are canonicalised by every member taking a name.
// A flat vector: requests and replies carry few fields, and a linear scan beats hashing here.
// Names and values are copied into blocks the header owns and reuses, so that a head is a few
// cache lines and the next request on a connection allocates nothing.
class Header {
 public:
  static constexpr uint32_t kNoValue = 0xFFFFFFFF;

  class Field {
   public:
    std::string_view name() const { return name_; }
    // The first value: a field always has one.
    std::string_view value() const { return value_; }
    std::size_t value_count() const { return count_; }
    // Whether the name can go on the wire (IsTokenName): known for names set through Set and
    // Add, looked at byte by byte for those of AddField.
    bool token_name() const {
      return token_ == Token::kUnknown ? IsTokenName(name_) : token_ == Token::kYes;
    }

   private:
    friend class Header;
    enum class Token : uint8_t { kUnknown, kYes, kNo };
    Field(std::string_view name, std::string_view value, Token token)
        : name_(name), value_(value), token_(token) {}
    std::string_view name_;
    std::string_view value_;
    uint32_t count_ = 1;
    uint32_t more_ = kNoValue;  // the second value in the header's list of further values
    uint32_t last_ = kNoValue;  // the last one there, where the next is linked
    Token token_;
  };

  // A field's values in arrival order.
  class ValueList {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string_view*;
      using reference = std::string_view;
      iterator() = default;
      std::string_view operator*() const {
        return at_ == kFirst ? field_->value_ : header_->more_[at_].text;
      }
      iterator& operator++() {
        at_ = at_ == kFirst ? field_->more_ : header_->more_[at_].next;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& o) const { return at_ == o.at_; }

     private:
      friend class ValueList;
      static constexpr uint32_t kFirst = kNoValue - 1;
      iterator(const Header* h, const Field* f, uint32_t at) : header_(h), field_(f), at_(at) {}
      const Header* header_ = nullptr;
      const Field* field_ = nullptr;
      uint32_t at_ = kNoValue;
    };
    iterator begin() const { return {header_, field_, iterator::kFirst}; }
    iterator end() const { return {header_, field_, kNoValue}; }
    std::size_t size() const { return field_->count_; }
    std::string_view front() const { return field_->value_; }

   private:
    friend class Header;
    ValueList(const Header* h, const Field* f) : header_(h), field_(f) {}
    const Header* header_;
    const Field* field_;
  };

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Set(FieldName name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;  // first value, "" when absent
  // The field of a name in any letter case; nullptr when absent.
  const Field* Find(std::string_view name) const;
  Field* Find(std::string_view name);
  // The field of a name already canonical: an exact comparison, no case folding.
  const Field* FindCanonical(std::string_view canonical) const;
  Field* FindCanonical(std::string_view canonical);
  // A built-in name is canonical, and stored names are: exact comparison finds its field.
  const Field* Find(FieldName name) const { return FindCanonical(name.text()); }
  Field* Find(FieldName name) { return FindCanonical(name.text()); }
  std::string_view Get(FieldName name) const {
    const Field* f = Find(name);
    return f == nullptr ? std::string_view() : f->value();
  }
  bool Has(FieldName name) const { return Find(name) != nullptr; }
  void Del(FieldName name) {
    if (const Field* f = Find(name)) Remove(*f);
  }
  ValueList Values(const Field& field) const { return {this, &field}; }
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Removes a field of this header (found by any means).
  void Remove(const Field& field);
  // Empties the map, keeping storage of ordinary size for the next request.
  void Clear();

  // For readers that canonicalise names themselves: appends a field of a name not present.
  Field& AddField(std::string_view canonical_name, std::string_view value);
  void AddValue(Field& field, std::string_view value);
  // Makes `value` the field's only value (it may be one of the header's own).
  void ReplaceValues(Field& field, std::string_view value);
  // Room for this many fields before the vector grows.
  void Reserve(std::size_t fields) { fields_.reserve(fields); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  // Copies of names and values in blocks that never move: a view into one stays valid until
  // Clear, whatever is added after it.
  class Text {
   public:
    Text() = default;
    Text(Text&& o) noexcept;
    Text& operator=(Text&& o) noexcept;
    char* Copy(std::string_view s) {
      if (s.size() > capacity_ - used_) Grow(s.size());
      char* at = block_.get() + used_;
      if (!s.empty()) std::memcpy(at, s.data(), s.size());
      used_ += s.size();
      return at;
    }
    void Clear();

   private:
    // A new block with room for `n` more bytes; the full one stays where it is, as views into it
    // (the text being copied among them) must not move.
    void Grow(std::size_t n);

    std::unique_ptr<char[]> block_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::unique_ptr<char[]>> full_;  // earlier blocks, freed by Clear
  };
  struct More {
    std::string_view text;
    uint32_t next;
  };

  enum class NameForm { kAsGiven, kCanonical };
  // Adds a field of a name not present; a name as given is canonicalised.
  void AppendField(std::string_view name, std::string_view value, NameForm form);
  std::string_view CopyText(std::string_view s) { return {text_.Copy(s), s.size()}; }

  std::vector<Field> fields_;
  std::vector<More> more_;  // second and later values of fields, linked per field
  Text text_;
};

struct Url {
  std::string scheme;     // lower-cased, absolute form only
  std::string user_info;  // as received, without its "@"; absolute form only
  bool has_user_info = false;
  std::string host;          // authority host[:port], absolute form (or CONNECT authority)
  std::string path;          // percent-decoded; handlers may rewrite it in place
  std::string raw_query;     // bytes after the first "?", not decoded
  bool force_query = false;  // the target held a "?" (also when the query is empty)

  // Empty again, keeping the storage of the texts for the next target.
  void Reset();
};

// How a request's body is read by a handler. Reading may write the interim 100 reply first.
class RequestBody;

struct Request {
  std::string method;
  std::string target;  // exactly as received
  std::string proto;   // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  Url url;
  std::string host;
  Header header;               // "Host" removed after the intake tests
  int64_t content_length = 0;  // declared byte count (0 when none); -1 when chunked
  bool chunked = false;
  std::vector<std::string> trailer_names;
  std::string remote_addr;      // "host:port", IPv6 host in brackets
  RequestBody* body = nullptr;  // null when the request has no body
  // Set by the options reply when the body exceeded what it discards: the connection is
  // half-closed and closed after the reply.
  bool half_close_after_reply = false;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  bool DeclaresBody() const { return chunked || content_length != 0; }

  // Every member as a new request has it, for the next request on a connection or stream: the
  // texts and fields keep their storage unless a text grew unusually long.
  void Reset();
};

// True when a comma-separated field value holds `token` (letter case ignored; a token is bounded
// by SP, HT, "," or an end of the value).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace velmora::httpserver
