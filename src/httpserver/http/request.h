#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace velmora::httpserver {

// Canonical field name: when every byte is a token byte, first letter and every letter after
// "-" upper case, all other letters lower case; otherwise unchanged.
std::string CanonicalHeaderKey(std::string_view name);

namespace internal {
// Bytes allowed in a token, as a table: names are checked byte by byte on every lookup.
inline constexpr std::array<bool, 256> kTokenBytes = platform::AlphanumericAnd("!#$%&'*+-.^_`|~");
}  // namespace internal

inline bool IsTokenByte(unsigned char c) { return internal::kTokenBytes[c]; }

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
    if (FirstCaseFault(name) != name.size()) throw "field name not in canonical form";  // build
  }
  constexpr std::string_view text() const { return name_; }

 private:
  std::string_view name_;
};

// The names the program sets on replies itself.
namespace field {
inline constexpr FieldName kAcceptRanges{"Accept-Ranges"};
inline constexpr FieldName kConnection{"Connection"};
inline constexpr FieldName kContentLength{"Content-Length"};
inline constexpr FieldName kContentRange{"Content-Range"};
inline constexpr FieldName kContentType{"Content-Type"};
inline constexpr FieldName kLastModified{"Last-Modified"};
inline constexpr FieldName kLocation{"Location"};
inline constexpr FieldName kContentTypeOptions{"X-Content-Type-Options"};
}  // namespace field

// Field name -> values in arrival order. Names are canonicalised by every member taking a name.
// A flat vector: requests and replies carry few fields, and a linear scan beats hashing here.
class Header {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;
  };

  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Set(FieldName name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;  // first value, "" when absent
  const std::vector<std::string>* Values(std::string_view name) const;  // nullptr when absent
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Removes a field of this header (found by any means), keeping its storage for reuse.
  void Remove(Field& field);
  // Empties the map but keeps the storage of up to kSpareLimit names and values for the next
  // request on the same connection, so that reading a head usually allocates nothing.
  void Clear();

  // For the head reader, which canonicalises names itself: no second canonicalisation.
  void AddCanonical(std::string name, std::string value);
  // Appends a field of a canonical name not yet present (no values yet; add one at once).
  Field& NewField(std::string_view canonical_name);
  void AddValue(Field& field, std::string_view value);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  // The field of a name in any letter case, without making a canonical copy of it.
  Field* Find(std::string_view name);
  const Field* Find(std::string_view name) const;

  // Moves a field's storage (within the limits) to the spares; the field is left empty.
  void Keep(Field& f);

  enum class NameForm { kAsGiven, kCanonical };
  // Adds a field of a name not present, from spare storage when it can; a name as given is
  // canonicalised.
  void AppendField(std::string_view name, std::string_view value,
                   NameForm form = NameForm::kAsGiven);
  // Makes `value` the field's only value.
  void ReplaceValues(Field& f, std::string_view value);

  static constexpr std::size_t kSpareLimit = 64;
  // Longer names and values are freed rather than kept: spares outlive the request.
  static constexpr std::size_t kSpareCapacity = 1024;
  // Storage kept by Clear; a copy of the header starts without any.
  struct Spare {
    Spare() = default;
    Spare(const Spare&) {}
    Spare& operator=(const Spare&) { return *this; }
    Spare(Spare&&) = default;
    Spare& operator=(Spare&&) = default;
    std::vector<Field> fields;  // names and value vectors with their capacity, no values
    std::vector<std::string> values;
  };

  std::vector<Field> fields_;
  Spare spare_;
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
