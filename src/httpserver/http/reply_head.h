#pragma once
// What both reply writers do with a reply's head before their own framing: the fields frozen
// when the status is written, the status written once, the fields that may go out and their
// order, the status digits, and the fields the head completes.
#include <cstddef>
#include <string_view>
#include <vector>

#include "httpserver/http/request.h"

namespace velmora::httpserver {

class ReplyHead {
 public:
  // For the next reply.
  void Reset();

  // The fields a handler sees: the head's own until the status is written; after that a copy
  // that reaches nobody, made only when asked for.
  Header& header();

  // Writes the status; false when one was written already (the writer logs that in its words).
  bool SetStatus(int code);
  bool status_written() const { return status_written_; }
  int status() const { return status_; }

  // The head's own fields: as they stood when the status was written.
  Header& fields() { return header_; }
  const Header& fields() const { return header_; }

 private:
  Header header_;
  Header scratch_;
  bool scratch_made_ = false;
  bool status_written_ = false;
  int status_ = 0;
};

// The status as its digits: three for 100 to 999, otherwise as "%03d" gives it. Returns the
// length; out is NUL-terminated.
std::size_t FormatStatusCode(int status, char (&out)[16]);

// The fields that go out, sorted by name in byte order: those with a wire-safe name that `keep`
// also takes. out is reused by the caller.
template <typename Keep>
void SortedHeadFields(const Header& h, Keep keep, std::vector<const Header::Field*>& out);

// The Content-Type a reply that allows a body gets when its handler set none: sniffed from the
// first bytes of the body (plain text for an empty one).
std::string_view CompletedContentType(std::string_view body_start);

// Only the first bytes of a body are looked at for its type.
inline constexpr std::size_t kSniffLength = 512;

void SortByName(std::vector<const Header::Field*>& fields);

template <typename Keep>
void SortedHeadFields(const Header& h, Keep keep, std::vector<const Header::Field*>& out) {
  out.clear();
  for (const auto& f : h.fields()) {
    if (f.token_name() && keep(f)) out.push_back(&f);
  }
  SortByName(out);
}

}  // namespace velmora::httpserver
