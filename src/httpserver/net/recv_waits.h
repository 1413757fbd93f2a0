#pragma once
// Idle connections' waits through the worker's receive ring (platform/recv_ring.h): each worker
// queues the receives its connections arm during one turn of its event loop and submits them in
// one call; their completions are collected together when the ring becomes readable.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

#include "platform/recv_ring.h"
#include "platform/sockets.h"

namespace velmora::httpserver {

// A connection waiting on the ring.
class RecvWaiter {
 public:
  // The receive completed; runs on the worker. A pool buffer in c must be given back
  // (GiveBackRecvBuffer) once its bytes are copied out.
  virtual void Received(const platform::RecvRing::Completion& c) = 0;

 protected:
  ~RecvWaiter() = default;
};

// Arms one receive on s for w on the calling worker's ring (ex is the worker's executor).
// False where the worker has no ring: the caller waits for readiness.
bool ArmRecv(const asio::any_io_executor& ex, platform::SocketHandle s, RecvWaiter* w);

// Whether the calling worker has a ring (set up on the first call; ex is the worker's executor).
bool HaveRecvRing(const asio::any_io_executor& ex);

// Arms one receive on s on the calling worker's ring, which HaveRecvRing has found, and waits
// for its completion (`again` when the ring had no room). The wait cannot be cancelled, so it
// suits only a connection that nothing else closes while it waits.
asio::awaitable<platform::RecvRing::Completion> AwaitRecv(platform::SocketHandle s);

// Sets up the calling worker's ring before it serves anything (ex is the worker's executor).
void PrepareRecvRing(const asio::any_io_executor& ex);

// Returns a pool buffer of the calling worker's ring.
void GiveBackRecvBuffer(int buffer);

// An idle connection that waits for its next bytes without a coroutine of its own: a receive
// armed on the worker's ring, or, where the worker has no ring or the ring has no room or no
// buffer, a wait for readability. Exactly one of Arrived and Readable ends each wait.
class IdleWaiter : public RecvWaiter {
 public:
  // Starts a wait on the connection's socket.
  void WaitIdle(asio::ip::tcp::socket& socket);
  void Received(const platform::RecvRing::Completion& c) final;

 protected:
  ~IdleWaiter() = default;
  // What a ring receive delivered: bytes, the end of the stream or an error (never `again`).
  virtual void Arrived(const platform::RecvRing::Completion& c) = 0;
  // The socket became readable, or the wait for it failed (ec).
  virtual void Readable(std::error_code ec) = 0;

 private:
  struct ReadinessDone;
  void WaitForReadiness();
  asio::ip::tcp::socket* socket_ = nullptr;
};

}  // namespace velmora::httpserver
