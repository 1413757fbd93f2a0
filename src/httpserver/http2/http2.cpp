// HTTP/2 over an established byte stream, driven through nghttp2's memory interface.
//
// Everything of one connection runs on the connection's executor, which one thread runs: the
// connection coroutine reads and feeds frames, one writer coroutine gathers what nghttp2 has to
// send into one write per turn, and every request stream's handler runs on a coroutine of its
// own. So the session and the stream states need no lock.
#include "httpserver/http2/http2.h"

#include "httpserver/http2/session.h"

namespace velmora::httpserver {
namespace http2_detail {

std::string FrameTypeName(uint8_t type) {
  if (type < std::size(kFrameTypeNames)) return std::string(kFrameTypeNames[type]);
  return "UNKNOWN_" + std::to_string(type);
}

// 0: off; 1: connection and stream events; 2: also every frame. Read once, when the program
// starts, from the same variable that can switch HTTP/2 off.
int ReadDebugLevel() {
  const char* v = std::getenv("VELMORA_DEBUG");
  if (v == nullptr) return 0;
  const std::string_view s(v);
  if (s.find("http2debug=2") != std::string_view::npos) return 2;
  if (s.find("http2debug=1") != std::string_view::npos) return 1;
  return 0;
}
const int g_debug_level = ReadDebugLevel();
int DebugLevel() { return g_debug_level; }

std::string ErrorText(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && text.size() > 1 && text[1] >= 'a' &&
      text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The end of the stream and a connection that is already closed end the preface wait quietly;
// on Windows so do a reset and an abort by the peer.
bool QuietReadError(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::error::shut_down ||
         (ec.category() == asio::error::get_system_category() &&
          platform::SocketPeerDropIsQuiet(ec.value()));
}

bool Connection::CreateSession() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::OnDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Connection::OnFrameSend);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Connection::OnBeginFrame);
    return cb;
  }();
  static nghttp2_option* const options = [] {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // We read the client preface ourselves, with its own time limit and errors.
    nghttp2_option_set_no_recv_client_magic(opt, 1);
    // Request body windows open as handlers read, so an unread body cannot grow without bound.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    return opt;
  }();
  int rv = nghttp2_session_server_new3(&session_, callbacks, this, options, &g_pooled_memory);
  if (rv != 0) {
    session_ = nullptr;
    platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(rv));
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv != 0) {
    platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(rv));
    return false;
  }
  return true;
}

asio::awaitable<bool> Connection::WriteDirect(std::string_view bytes) {
  asio::const_buffer b(bytes.data(), bytes.size());
  const std::error_code ec = co_await stream_.WriteAll(std::span<const asio::const_buffer>(&b, 1));
  co_return !ec;
}

// Reads run inside ReadLoop, which Shutdown and the time limits cancel through read_cancel_.
asio::awaitable<ReadResult> Connection::ReadOnce(char* buf, std::size_t n) {
  if (stop_reading_) co_return ReadResult{0, asio::error::operation_aborted};
  auto [ec, got] = co_await stream_.ReadSome(buf, n);
  co_return ReadResult{got, ec};
}

asio::awaitable<void> Connection::Watchdog(Phase phase) {
  auto [ec] = co_await deadline_timer_.async_wait(kTuple);
  if (!ec && phase_ == phase && !dead_ && !stop_reading_) {
    timed_out_ = true;
    StopReading();
  }
  TaskDone();
}

asio::awaitable<bool> Connection::ReadPreface(std::size_t& got) {
  got = 0;
  while (got < kClientPreface.size()) {
    auto [n, ec] = co_await ReadOnce(rbuf_.get() + got, kReadBufferSize - got);
    if (timed_out_) {
      platform::LogMessage(std::string(kPrefaceError) + peer_ + ": " +
                           std::string(kPrefaceTimeoutText));
      co_return false;
    }
    if (ec) {
      if (!QuietReadError(ec)) {
        platform::LogMessage(std::string(kPrefaceError) + peer_ + ": " + ErrorText(ec));
      }
      co_return false;
    }
    got += n;
  }
  const std::string_view greeting(rbuf_.get(), kClientPreface.size());
  if (greeting != kClientPreface) {
    platform::LogMessage(std::string(kPrefaceError) + peer_ + ": " + std::string(kBogusGreeting) +
                         platform::Quote(greeting));
    co_return false;
  }
  co_return true;
}

bool Connection::Feed(const char* data, std::size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  if (phase_ == Phase::kFirstFrame && frame_processed_) {
    phase_ = Phase::kServing;
    deadline_timer_.cancel();
  }
  WakeWriter();
  return true;
}

bool Connection::Gather(std::string& out) {
  out.clear();
  while (out.size() < kGatherLimit) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Runs with write_cancel_ bound, so that Shutdown can cut a write to a stalled client short.
asio::awaitable<void> Connection::Writer() {
  // A cancelled write returns its error; nothing below should throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!dead_) {
    TakeGatherBuffer(out_);
    if (!Gather(out_)) {
      StopReading();
      break;
    }
    if (!out_.empty()) {
      asio::const_buffer b(out_.data(), out_.size());
      writer_blocked_ = true;
      const std::error_code ec =
          co_await stream_.WriteAll(std::span<const asio::const_buffer>(&b, 1));
      writer_blocked_ = false;
      if (ec || error_goaway_) {
        // A GOAWAY for the client's error ends the connection once it has gone: what the
        // client queued before it is dropped, not served.
        StopReading();
        break;
      }
      WakeReader();
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      StopReading();  // the session is over, for example after a GOAWAY for a client's error
      break;
    }
    ReleaseGatherBuffer(out_);
    writer_waiting_ = true;
    wake_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_timer_.async_wait(kTuple);
    writer_waiting_ = false;
  }
  TaskDone();
}

asio::awaitable<void> Connection::Run() {
  const std::string refusal = http2_internal::TlsRefusal(tls_.version, tls_.cipher_suite);
  if (!refusal.empty()) {
    co_await WriteDirect(http2_internal::GoAwayFrame(NGHTTP2_INADEQUATE_SECURITY, refusal));
    co_return;
  }
  if (!CreateSession()) co_return;
  if (DebugLevel() >= 1) platform::LogMessage("http2: connection from " + peer_ + " started");
  // The server's SETTINGS go out at once, before anything is read.
  if (!Gather(out_) || !co_await WriteDirect(out_)) co_return;

  // Not zero-filled: an idle connection keeps only the pages its reads have touched.
  rbuf_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  deadline_timer_.expires_after(kPrefaceTimeout);
  ++tasks_;
  asio::co_spawn(ex_, Watchdog(Phase::kPreface), asio::detached);
  // One coroutine for all the reading, so that a single cancellation can stop it wherever it
  // waits, without a spawn per read.
  co_await asio::co_spawn(ex_, ReadLoop(),
                          asio::bind_cancellation_slot(read_cancel_.slot(), kTuple));
  co_await Shutdown();
  if (DebugLevel() >= 1) platform::LogMessage("http2: connection from " + peer_ + " ended");
}

asio::awaitable<void> Connection::ReadLoop() {
  // A cancelled read returns its error; nothing below should throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::size_t got = 0;
  if (!co_await ReadPreface(got)) co_return;
  phase_ = Phase::kFirstFrame;
  deadline_timer_.expires_after(kSettingsTimeout);
  ++tasks_;
  asio::co_spawn(ex_, Watchdog(Phase::kFirstFrame), asio::detached);
  ++tasks_;
  asio::co_spawn(ex_, Writer(), asio::bind_cancellation_slot(write_cancel_.slot(), asio::detached));
  bool ok = got <= kClientPreface.size() ||
            Feed(rbuf_.get() + kClientPreface.size(), got - kClientPreface.size());
  while (ok && !stop_reading_) {
    if (error_goaway_ || nghttp2_session_want_read(session_) == 0) {
      // Nothing more is read: the writer sends what is left and ends the connection; a peer
      // that does not take it gets a moment, not for ever.
      pause_timer_.expires_after(kGoAwayGrace);
      co_await pause_timer_.async_wait(kTuple);
      break;
    }
    if (ReaderMustPause()) {
      reader_paused_ = true;
      pause_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await pause_timer_.async_wait(kTuple);
      reader_paused_ = false;
      continue;
    }
    auto [n, ec] = co_await ReadOnce(rbuf_.get(), kReadBufferSize);
    if (timed_out_) {
      platform::LogMessage(std::string(kSettingsTimeoutText) + peer_);
      break;
    }
    if (ec) break;  // the client went away: nothing to report
    ok = Feed(rbuf_.get(), n);
    // What this read started (stream handlers, replies, a GOAWAY) runs before the next read, so
    // that a client that keeps sending never gets ahead of its own answers.
    if (ok && (handlers_ > 0 || nghttp2_session_want_write(session_) != 0)) {
      Stream::TurnEnded();
      co_await StepAside();
    }
  }
}

asio::awaitable<void> Connection::Shutdown() {
  dead_ = true;
  stop_reading_ = true;
  deadline_timer_.cancel();
  pause_timer_.cancel();
  write_cancel_.emit(asio::cancellation_type::terminal);
  writer_waiting_ = true;
  WakeWriter();
  WakeWaitingStreams();
  while (tasks_ > 0) {
    done_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await done_timer_.async_wait(kTuple);
    // A handler may have been waiting on something of ours that was set up after the first wake.
    WakeWaitingStreams();
    WakeWriter();
  }
}

}  // namespace http2_detail

asio::awaitable<void> ServeHttp2(Stream& stream, const TlsState& tls, Handler& handler) {
  const auto ex = co_await asio::this_coro::executor;
  http2_detail::Connection conn(stream, tls, handler, ex);
  co_await conn.Run();
}

}  // namespace velmora::httpserver
