// One request stream: the request, its body as the handler reads it, and the reply writer
// with its flow-controlled body.
#include "httpserver/http2/session.h"

namespace velmora::httpserver::http2_detail {

void Http2Stream::Start(int32_t id) {
  id_ = id;
  req_.Reset();
  header_bytes_ = 0;
  refused_ = false;
  has_authority_ = false;
  host_field_.clear();
  has_host_field_ = false;
  in_.clear();
  in_pos_ = 0;
  in_eof_ = false;
  discard_in_ = false;
  closed_ = false;
  handler_running_ = false;
  waiting_ = false;
  reply_head_.Reset();
  is_head_ = false;
  head_sent_ = false;
  finished_ = false;
  cut_ = false;
  deferred_ = false;
  declared_ = -1;
  drop_content_length_ = false;
  written_ = 0;
  out_.clear();
  out_pos_ = 0;
}

bool Http2Stream::Gone() const { return closed_ || conn_->dead_; }

Header& Http2Stream::header() { return reply_head_.header(); }

void Http2Stream::WriteStatus(int code) {
  if (!reply_head_.SetStatus(code)) {
    platform::LogMessage("http2: status " + std::to_string(code) + " ignored on stream " +
                         std::to_string(id_) + ": the status was already written");
    return;
  }
  if (const Header::Field* cl = reply_head_.fields().Find(field::kContentLength)) {
    int64_t n = 0;
    if (http2_internal::ParseContentLength(cl->value(), n)) {
      declared_ = n;
    } else {
      drop_content_length_ = true;
    }
  }
}

asio::awaitable<void> Http2Stream::Wait() {
  waiting_ = true;
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(kTuple);
  waiting_ = false;
}

std::size_t Http2Stream::Cap() const {
  if (Gone()) return 0;
  nghttp2_session* session = conn_->session_;
  const int32_t stream_window = nghttp2_session_get_stream_remote_window_size(session, id_);
  const int32_t conn_window = nghttp2_session_get_remote_window_size(session);
  const int32_t window = std::max(0, std::min(stream_window, conn_window));
  const std::size_t others = conn_->queued_body_ - queued_counted_;
  const std::size_t room =
      others < kConnectionBodyHighWater ? kConnectionBodyHighWater - others : 0;
  return std::min({static_cast<std::size_t>(window) + kReadAhead, kBodyHighWater, room});
}

void Http2Stream::CountQueued() {
  Connection& c = *conn_;
  const std::size_t now = Pending();
  const bool fell = now < queued_counted_;
  c.queued_body_ = c.queued_body_ - queued_counted_ + now;
  queued_counted_ = now;
  if (fell && c.body_budget_waiters_ && c.queued_body_ <= kConnectionBodyLowWater) {
    c.body_budget_waiters_ = false;
    c.WakeWaitingStreams();
  }
}

asio::awaitable<void> Http2Stream::WaitForRoom() {
  conn_->body_budget_waiters_ = true;
  co_await Wait();
}

asio::awaitable<void> Http2Stream::WaitDrain() {
  if (Pending() <= Cap()) co_return;
  // Woken as frames leave, as the windows open, when the connection's queue falls, and when the
  // stream ends.
  while (!Gone() && Pending() > std::min(Cap(), kBodyLowWater)) co_await WaitForRoom();
}

void Http2Stream::CompactOut() {
  if (out_pos_ > 0 && out_pos_ >= out_.size() / 2) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
}

void Http2Stream::ResumeData() {
  if (deferred_ && !Gone()) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_->session_, id_);
  }
  conn_->WakeWriter();
}

asio::awaitable<WriteResult> Http2Stream::Write(std::string_view bytes) {
  if (!reply_head_.status_written()) WriteStatus(200);
  if (Gone()) co_return WriteResult{0, StreamGone()};
  if (!StatusAllowsBody(reply_head_.status())) co_return WriteResult{0, BodyNotAllowed()};
  if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
    co_return WriteResult{0, PastContentLength()};
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (bytes.empty()) co_return WriteResult{0, {}};
  if (!head_sent_) {
    if (out_.size() + bytes.size() <= kReplyBufferSize) {
      out_.append(bytes);
      CountQueued();
      co_return WriteResult{static_cast<int64_t>(bytes.size()), {}};
    }
    // The first bytes leave the reply buffer now: the head goes first, typed by what leaves.
    char sniff[kSniffLength];
    std::size_t k = std::min(out_.size(), kSniffLength);
    std::memcpy(sniff, out_.data(), k);
    const std::size_t more = std::min(kSniffLength - k, bytes.size());
    std::memcpy(sniff + k, bytes.data(), more);
    SendHead(false, std::string_view(sniff, k + more));
  }
  // Counted, never sent.
  if (is_head_) co_return WriteResult{static_cast<int64_t>(bytes.size()), {}};
  CompactOut();
  out_.append(bytes);
  CountQueued();
  ResumeData();
  co_await WaitDrain();
  co_return WriteResult{static_cast<int64_t>(bytes.size()),
                        Gone() ? StreamGone() : std::error_code()};
}

asio::awaitable<WriteResult> Http2Stream::WriteFile(int fd, int64_t offset, int64_t n) {
  if (!reply_head_.status_written()) WriteStatus(200);
  // Counted only, never sent: the ordinary path.
  if (is_head_) co_return co_await ReplyWriter::WriteFile(fd, offset, n);
  WriteResult total;
  while (n > 0) {
    if (Gone()) {
      total.ec = StreamGone();
      co_return total;
    }
    if (!StatusAllowsBody(reply_head_.status())) {
      total.ec = BodyNotAllowed();
      co_return total;
    }
    std::size_t want = 0;
    if (!head_sent_) {
      if (out_.size() >= kReplyBufferSize) {
        // More body follows a full reply buffer: the head goes first, typed by what leaves.
        SendHead(false, std::string_view(out_).substr(0, kSniffLength));
        continue;
      }
      want = static_cast<std::size_t>(
          std::min<int64_t>(n, static_cast<int64_t>(kReplyBufferSize - out_.size())));
    } else {
      const std::size_t cap = Cap();
      if (Pending() >= cap) {
        ResumeData();
        if (!Gone()) co_await WaitForRoom();
        continue;
      }
      want = static_cast<std::size_t>(std::min<int64_t>(n, std::min(cap - Pending(), kFileChunk)));
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(want) > declared_) {
      total.ec = PastContentLength();
      co_return total;
    }
    // Read straight into the body queue: no copy on the way.
    CompactOut();
    const std::size_t old = out_.size();
    out_.resize(old + want);
    int err = 0;
    const int64_t got = platform::ReadFileAt(fd, out_.data() + old, want, offset, &err);
    if (got <= 0) {
      out_.resize(old);
      if (got < 0) total.ec = std::error_code(err, std::system_category());
      co_return total;  // an error, or the file ended early
    }
    out_.resize(old + static_cast<std::size_t>(got));
    CountQueued();
    written_ += got;
    total.n += got;
    offset += got;
    n -= got;
    if (head_sent_) ResumeData();
  }
  co_return total;
}

asio::awaitable<ReadResult> Http2Stream::Read(char* buf, std::size_t size) {
  for (;;) {
    if (in_pos_ < in_.size()) {
      const std::size_t n = std::min(size, in_.size() - in_pos_);
      std::memcpy(buf, in_.data() + in_pos_, n);
      in_pos_ += n;
      if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
      }
      conn_->BodyTaken(n);
      if (!Gone()) {
        nghttp2_session_consume_stream(conn_->session_, id_, n);
        conn_->WakeWriter();
      }
      co_return ReadResult{n, {}};
    }
    if (in_eof_) co_return ReadResult{};
    if (Gone()) co_return ReadResult{0, StreamGone()};
    if (size == 0) co_return ReadResult{};
    co_await Wait();
  }
}

void Http2Stream::DiscardBody() {
  discard_in_ = true;
  const std::size_t pending = in_.size() - in_pos_;
  in_.clear();
  in_pos_ = 0;
  conn_->BodyTaken(pending);
  if (pending > 0 && !Gone()) {
    nghttp2_session_consume_stream(conn_->session_, id_, pending);
    conn_->WakeWriter();
  }
}

void Http2Stream::Finish() {
  if (!reply_head_.status_written()) WriteStatus(200);
  if (Gone()) return;
  // A body shorter than its declared length (a file that shrank) must not look complete: the
  // stream ends with a reset once what was written has gone.
  cut_ =
      !is_head_ && StatusAllowsBody(reply_head_.status()) && declared_ >= 0 && written_ < declared_;
  if (!head_sent_) {
    SendHead(true, std::string_view(out_).substr(0, kSniffLength));
    return;
  }
  if (is_head_) return;
  finished_ = true;
  ResumeData();
}

void Http2Stream::SendHead(bool handler_done, std::string_view sniff) {
  head_sent_ = true;
  Connection& c = *conn_;
  const bool allows_body = StatusAllowsBody(reply_head_.status());

  // The handler's fields, sorted by name, as they stood when the status was written.
  const Header& fields = reply_head_.fields();
  const bool has_type = fields.Has(field::kContentType);
  const bool has_date = fields.Has(field::kDate);
  SortedHeadFields(
      fields,
      [this](const Header::Field& f) {
        return !IsConnectionSpecific(f.name()) &&
               !(drop_content_length_ && f.name() == "Content-Length");
      },
      c.sorted_);

  // nghttp2 copies every name and value when the response is submitted, and lower-cases the
  // names as it does, so the entries point at the handler's fields and at texts that live until
  // then; only values that need a change are copied here first.
  c.nva_.clear();
  c.cleaned_.clear();
  c.cleaned_at_.clear();
  // A name nghttp2 may take as it is (a lower-case literal) saves its copy and lower-casing.
  auto add = [&c](std::string_view name, std::string_view value, bool lasting_lower_name) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = lasting_lower_name ? NGHTTP2_NV_FLAG_NO_COPY_NAME : NGHTTP2_NV_FLAG_NONE;
    c.nva_.push_back(nv);
  };
  char status_text[16];
  FormatStatusCode(reply_head_.status(), status_text);
  add(":status", status_text, true);
  for (const Header::Field* f : c.sorted_) {
    const bool is_length = f->name() == "Content-Length";
    const std::string_view lower = LowerCaseLiteral(f->name());
    const std::string_view name = lower.empty() ? f->name() : lower;
    for (std::string_view raw : fields.Values(*f)) {
      // CR and LF become spaces; a value with any other control byte cannot go on the wire.
      uint8_t kinds = 0;
      if (platform::MayHoldControlBytes(raw)) {
        for (unsigned char ch : raw) kinds |= kValueBytes[ch];
      }
      if ((kinds & kControlByte) != 0) continue;
      if ((kinds & kLineBreakByte) == 0) {
        add(name, TrimSpace(raw), !lower.empty());
      } else {
        const std::size_t at = c.cleaned_.size();
        c.cleaned_.append(raw);
        for (std::size_t i = at; i < c.cleaned_.size(); ++i) {
          if (c.cleaned_[i] == '\r' || c.cleaned_[i] == '\n') c.cleaned_[i] = ' ';
        }
        const std::string_view v = TrimSpace(std::string_view(c.cleaned_).substr(at));
        // The value is pointed at once all are in: the text may move while it grows.
        c.cleaned_at_.emplace_back(c.nva_.size(),
                                   static_cast<std::size_t>(v.data() - c.cleaned_.data()));
        add(name, v, !lower.empty());
      }
      if (is_length) break;  // one length only
    }
  }
  for (const auto& [index, offset] : c.cleaned_at_) {
    c.nva_[index].value = reinterpret_cast<uint8_t*>(c.cleaned_.data() + offset);
  }
  const bool declared = declared_ >= 0;
  if (allows_body && !has_type) add("content-type", CompletedContentType(sniff), true);
  char length_text[24];
  if (!declared && handler_done && allows_body && (!is_head_ || !out_.empty())) {
    const char* end = std::to_chars(length_text, length_text + sizeof length_text, out_.size()).ptr;
    add("content-length",
        std::string_view(length_text, static_cast<std::size_t>(end - length_text)), true);
  }
  if (!has_date) add("date", CurrentHttpDate(), true);

  const bool end_stream = is_head_ || !allows_body || (handler_done && out_.empty() && !cut_);
  if (end_stream) {
    nghttp2_submit_response(c.session_, id_, c.nva_.data(), c.nva_.size(), nullptr);
    out_.clear();
    out_pos_ = 0;
    CountQueued();
  } else {
    finished_ = handler_done;
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = &Http2Stream::ReadData;
    nghttp2_submit_response(c.session_, id_, c.nva_.data(), c.nva_.size(), &provider);
  }
  c.WakeWriter();
}

ssize_t Http2Stream::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<Http2Stream*>(source->ptr);
  const std::size_t avail = st->Pending();
  if (avail == 0) {
    // nghttp2 resets the stream (INTERNAL_ERROR) when this fails.
    if (st->finished_ && st->cut_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->finished_) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, avail);
  std::memcpy(buf, st->out_.data() + st->out_pos_, n);
  st->out_pos_ += n;
  if (st->out_pos_ == st->out_.size()) {
    st->out_.clear();
    st->out_pos_ = 0;
    if (st->finished_ && !st->cut_) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  st->CountQueued();
  if (st->waiting_ && st->Pending() <= kBodyLowWater) st->Wake();
  return static_cast<ssize_t>(n);
}

}  // namespace velmora::httpserver::http2_detail
