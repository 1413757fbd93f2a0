// What nghttp2 reports of the session, and the life of a stream: its start, its handler and
// its release.
#include "httpserver/http2/session.h"

namespace velmora::httpserver::http2_detail {

// Reuses a released stream object from free_ before allocating a new one; all_ owns every object,
// while free_ and live_ only point into it. live_index_ records the stream's slot in live_ so that
// ReleaseStream can remove it without a search.
Http2Stream* Connection::NewStream(int32_t id) {
  Http2Stream* st;
  if (!free_.empty()) {
    st = free_.back();
    free_.pop_back();
  } else {
    all_.push_back(std::make_unique<Http2Stream>(this, ex_));
    st = all_.back().get();
  }
  st->Start(id);
  st->live_index_ = live_.size();
  live_.push_back(st);
  return st;
}

void Connection::ReleaseStream(Http2Stream* st) {
  // Swap-remove: the last live stream takes st's slot and index. With live_ = [A, B, C], releasing
  // A (index 0) gives [C, B], with C now at index 0. If st is itself the last, it overwrites its
  // own slot before the pop.
  Http2Stream* last = live_.back();
  live_[st->live_index_] = last;
  last->live_index_ = st->live_index_;
  live_.pop_back();
  if (latest_ == st) latest_ = nullptr;
  // Body bytes the handler never read count as taken, so the connection-wide unread total and any
  // owed window stay correct.
  BodyTaken(st->in_.size() - st->in_pos_);
  st->in_.clear();
  st->in_pos_ = 0;
  DropRequestFields(st);
  st->out_.clear();
  st->out_pos_ = 0;
  st->CountQueued();
  // While nghttp2 still knows the stream, its user data is cleared so the session no longer points
  // at an object that goes back to the free list.
  if (!st->closed_ && session_ != nullptr) {
    nghttp2_session_set_stream_user_data(session_, st->id_, nullptr);
  }
  // Buffers grown past kKeepCapacity give their memory back; smaller ones keep their storage for
  // the object's next stream.
  if (st->out_.capacity() > kKeepCapacity) std::string().swap(st->out_);
  if (st->in_.capacity() > kKeepCapacity) std::string().swap(st->in_);
  free_.push_back(st);
}

// Runs when a request's HEADERS frame is complete. An unparseable path resets the stream with
// PROTOCOL_ERROR and marks it refused, so its later frames are ignored and no handler runs.
void Connection::StartRequest(Http2Stream* st, bool end_stream) {
  Request& r = st->req_;
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.remote_addr = peer_;
  // :authority wins; the first host field is used only without it.
  if (!st->has_authority_ && st->has_host_field_) r.host = st->host_field_;
  if (r.method == "CONNECT") {
    r.target = r.host;
    r.url.host = r.host;
  } else if (!http2_internal::ParseRequestPath(r.target, r.url)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
    st->refused_ = true;
    return;
  }
  // -1 marks an unknown length while a body may still come; a Content-Length that parses overrides
  // either value.
  r.content_length = end_stream ? 0 : -1;
  if (const Header::Field* cl = r.header.Find(field::kContentLength)) {
    int64_t n = 0;
    if (http2_internal::ParseContentLength(cl->value(), n)) r.content_length = n;
  }
  // The stream itself is the body reader, and only when END_STREAM has not already ended the
  // request.
  r.body = end_stream ? nullptr : static_cast<RequestBody*>(st);
  st->in_eof_ = end_stream;
  st->is_head_ = r.method == "HEAD";
  if (DebugLevel() >= 1) {
    platform::LogMessage("http2: stream " + std::to_string(st->id_) + " from " + peer_ + ": " +
                         r.method + " " + r.target);
  }
  // handler_running_ keeps OnStreamClose from releasing the stream under the handler; tasks_ makes
  // Shutdown wait for this coroutine.
  st->handler_running_ = true;
  ++tasks_;
  ++handlers_;
  asio::co_spawn(ex_, RunHandler(st), asio::detached);
}

asio::awaitable<void> Connection::RunHandler(Http2Stream* st) {
  HandlerFault fault;
  // A stream reset (or a connection ended) before its turn came is work nobody waits for.
  if (!st->Gone()) fault = co_await Dispatch(*st, st->req_, handler_, "unknown fault");
  // The logged trace is cut to kMaxTrace bytes. A stream still present is reset with
  // INTERNAL_ERROR, and the writer is woken to send it.
  if (fault.happened) {
    std::string trace =
        "stream " + std::to_string(st->id_) + ": " + st->req_.method + " " + st->req_.target + "\n";
    if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
    platform::LogMessage(std::string(kPanicServing) + peer_ + ": " + fault.text + "\n" + trace);
    if (!st->Gone()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_INTERNAL_ERROR);
      WakeWriter();
    }
  } else {
    st->Finish();
  }
  st->DiscardBody();
  DropRequestFields(st);
  st->handler_running_ = false;
  // OnStreamClose skipped the release while the handler ran, so it happens here once the stream
  // has closed or the connection has died.
  if (st->closed_ || dead_) ReleaseStream(st);
  --handlers_;
  WakeReader();
  TaskDone();
}

void Connection::DropRequestFields(Http2Stream* st) {
  // Fields of ordinary size keep their storage for the stream's next request, which resets them.
  if (st->header_bytes_ > kKeepCapacity) {
    st->req_.Reset();
    std::string().swap(st->host_field_);
  }
  // held_header_bytes_ is the total over all streams of the connection; subtracting this stream's
  // count keeps the two in step.
  held_header_bytes_ -= st->header_bytes_;
  st->header_bytes_ = 0;
}

int Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  // Only request HEADERS open a stream; trailers and other frames are ignored here.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* st = c->NewStream(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st);
  c->latest_ = st;
  return 0;
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                         const uint8_t* name_bytes, size_t namelen, const uint8_t* value_bytes,
                         size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = static_cast<Connection*>(ud);
  Http2Stream* st = c->StreamOf(frame->hd.stream_id);
  if (st == nullptr || st->refused_) return 0;
  // nghttp2 announces our limit but does not enforce it: count as the protocol does.
  const std::size_t counted = namelen + valuelen + 32;
  st->header_bytes_ += counted;
  c->held_header_bytes_ += counted;
  if (st->header_bytes_ > kMaxHeaderListSize || c->held_header_bytes_ > kMaxHeldHeaderBytes) {
    // A list over the announced size is the client's error; one that the connection's other
    // streams leave no room for is refused, to be tried again later.
    const uint32_t code =
        st->header_bytes_ > kMaxHeaderListSize ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_REFUSED_STREAM;
    st->refused_ = true;
    c->DropRequestFields(st);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, code);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), namelen);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), valuelen);
  Request& r = st->req_;
  // Pseudo-fields fill method, target or host; any other name starting with ':' is dropped.
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      r.method.assign(value);
    } else if (name == ":path") {
      r.target.assign(value);
    } else if (name == ":authority") {
      r.host.assign(value);
      st->has_authority_ = true;
    }
    return 0;
  }
  if (name == "host") {
    // Only the first host field's value is kept.
    if (!st->has_host_field_) st->host_field_.assign(value);
    st->has_host_field_ = true;
    return 0;
  }
  AddRequestField(r.header, name, value, c->canonical_);
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  // Lets Feed end the first-frame deadline once any frame has been processed.
  c->frame_processed_ = true;
  if (DebugLevel() >= 2) {
    platform::LogMessage("http2: " + c->peer_ + " read " + FrameTypeName(frame->hd.type) +
                         " stream=" + std::to_string(frame->hd.stream_id) +
                         " len=" + std::to_string(frame->hd.length) +
                         " flags=" + std::to_string(frame->hd.flags));
  }
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
    // Bodies held back for flow control may go on.
    if (frame->hd.stream_id == 0) {
      // Stream 0 means a connection-wide change, so every waiting stream is woken; otherwise only
      // the one named.
      c->WakeWaitingStreams();
    } else if (Http2Stream* st = c->StreamOf(frame->hd.stream_id)) {
      st->Wake();
    }
    return 0;
  }
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Http2Stream* st = c->StreamOf(frame->hd.stream_id);
  if (st == nullptr || st->refused_) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->StartRequest(st, end_stream);
    return 0;
  }
  // END_STREAM on DATA or on trailers marks the end of the body for the reading handler.
  if (end_stream) {
    st->in_eof_ = true;
    st->Wake();
  }
  return 0;
}

int Connection::OnDataChunkRecv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  Http2Stream* st = c->StreamOf(stream_id);
  // Chunks nobody will read are consumed at once on both windows, so the client is never stalled
  // by them.
  if (st == nullptr || st->discard_in_ || st->refused_) {
    nghttp2_session_consume_connection(session, len);
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  st->in_.append(reinterpret_cast<const char*>(data), len);
  st->Wake();
  // The connection window reopens at once while the streams hold little unread; each stream's
  // window as its handler reads.
  c->unread_body_ += len;
  // Hysteresis: once unread_body_ passes the high-water mark, every later chunk is owed, even
  // after reading has lowered the total. The debt is returned in one piece only when BodyTaken
  // sees the total at or below the low-water mark.
  if (c->owed_window_ == 0 && c->unread_body_ <= kUnreadBodyHighWater) {
    nghttp2_session_consume_connection(session, len);
  } else {
    c->owed_window_ += len;
  }
  return 0;
}

void Connection::BodyTaken(std::size_t n) {
  unread_body_ -= n;
  // Consuming lets nghttp2 queue a WINDOW_UPDATE, which the writer is woken to send. A dead
  // connection or a missing session owes nothing.
  if (owed_window_ > 0 && unread_body_ <= kUnreadBodyLowWater && !dead_ && session_ != nullptr) {
    nghttp2_session_consume_connection(session_, owed_window_);
    owed_window_ = 0;
    WakeWriter();
  }
}

int Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (DebugLevel() >= 1) {
    platform::LogMessage("http2: stream " + std::to_string(stream_id) + " from " + c->peer_ +
                         " closed (" + ErrorCodeName(error_code) + ")");
  }
  Http2Stream* st = c->StreamOf(stream_id);
  if (st == nullptr) return 0;
  // closed_ plus the wake tell a waiting handler that the stream is gone. A stream whose handler
  // still runs is released later by RunHandler.
  st->closed_ = true;
  st->Wake();
  if (!st->handler_running_) c->ReleaseStream(st);
  return 0;
}

int Connection::OnBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  // Tracks the highest odd stream id seen on HEADERS; even ids and id 0 are left to nghttp2.
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0 || hd->stream_id % 2 == 0) return 0;
  if (hd->stream_id > c->last_client_stream_) {
    c->last_client_stream_ = hd->stream_id;
    return 0;
  }
  // A new stream must have a higher id than every stream the client opened before; HEADERS on
  // a stream that is still known (trailers) are nghttp2's to judge.
  if (nghttp2_session_find_stream(session, hd->stream_id) == nullptr) {
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  }
  return 0;
}

int Connection::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (DebugLevel() >= 2) {
    platform::LogMessage("http2: " + c->peer_ + " wrote " + FrameTypeName(frame->hd.type) +
                         " stream=" + std::to_string(frame->hd.stream_id) +
                         " len=" + std::to_string(frame->hd.length) +
                         " flags=" + std::to_string(frame->hd.flags));
  }
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    // nghttp2 sends GOAWAY with an error code only for a connection error of the client's.
    c->error_goaway_ = true;
    platform::LogMessage(std::string(kConnectionErrorFrom) + c->peer_ + ": " +
                         std::string(kConnectionErrorText) +
                         ErrorCodeName(frame->goaway.error_code));
  }
  return 0;
}

}  // namespace velmora::httpserver::http2_detail
