#include "httpserver/net/recv_waits.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/config.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace velmora::httpserver {

#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
namespace {

// One per worker thread, made when the worker starts (on the first wait, on any other thread).
class RingPump {
 public:
  RingPump(const asio::any_io_executor& ex, std::unique_ptr<platform::RecvRing> ring)
      : ex_(ex), ring_(std::move(ring)), ready_(ex, ring_->fd()) {}
  ~RingPump() { ready_.release(); }  // the ring closes its own descriptor

  // False when the ring has no room: the caller waits for readiness instead.
  bool Arm(platform::SocketHandle s, RecvWaiter* w) {
    if (!ring_->QueueRecv(s, w)) return false;
    ++outstanding_;
    PostSubmit();
    if (!waiting_) WaitForCompletions();
    return true;
  }

  void GiveBack(int buffer) { ring_->GiveBack(buffer); }

 private:
  void PostSubmit() {
    if (submit_posted_) return;
    // After the handlers already queued, so that one call submits this whole turn's receives.
    submit_posted_ = true;
    asio::post(ex_, [this] {
      submit_posted_ = false;
      // What the kernel did not take yet goes with the next turn's call.
      if (ring_->Submit()) PostSubmit();
    });
  }

  void WaitForCompletions() {
    waiting_ = true;
    ready_.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code) {
      waiting_ = false;
      Collect();
    });
  }

  void Collect() {
    platform::RecvRing::Completion c;
    while (ring_->Next(&c)) {
      --outstanding_;
      static_cast<RecvWaiter*>(c.tag)->Received(c);
    }
    if (outstanding_ > 0 && !waiting_) WaitForCompletions();
  }

  asio::any_io_executor ex_;
  std::unique_ptr<platform::RecvRing> ring_;
  asio::posix::stream_descriptor ready_;
  std::size_t outstanding_ = 0;
  bool submit_posted_ = false;
  bool waiting_ = false;
};

// A coroutine's wait: the operation lives from arming to completion, as an event loop's would.
template <class Handler>
struct RecvOp final : RecvWaiter {
  explicit RecvOp(Handler h) : handler(std::move(h)) {}
  void Received(const platform::RecvRing::Completion& c) override {
    Handler h(std::move(handler));
    delete this;
    std::move(h)(c);
  }
  Handler handler;
};

struct ThreadRing {
  bool tried = false;
  std::unique_ptr<RingPump> pump;
};
thread_local ThreadRing thread_ring;

}  // namespace

void PrepareRecvRing(const asio::any_io_executor& ex) {
  ThreadRing& t = thread_ring;
  if (t.tried) return;
  t.tried = true;
  if (auto ring = platform::RecvRing::Open()) {
    t.pump = std::make_unique<RingPump>(ex, std::move(ring));
  }
}

bool ArmRecv(const asio::any_io_executor& ex, platform::SocketHandle s, RecvWaiter* w) {
  ThreadRing& t = thread_ring;
  PrepareRecvRing(ex);
  return t.pump && t.pump->Arm(s, w);
}

bool HaveRecvRing(const asio::any_io_executor& ex) {
  PrepareRecvRing(ex);
  return thread_ring.pump != nullptr;
}

// Not a coroutine itself: the only frame is the one the initiation makes.
asio::awaitable<platform::RecvRing::Completion> AwaitRecv(platform::SocketHandle s) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(platform::RecvRing::Completion)>(
      [s](auto handler) {
        auto* op = new RecvOp<decltype(handler)>(std::move(handler));
        if (!thread_ring.pump->Arm(s, op)) {
          // No room on the ring: the caller is told to wait for readiness.
          platform::RecvRing::Completion again{op, 0, nullptr, -1, true};
          asio::post(asio::get_associated_executor(op->handler),
                     [op, again] { op->Received(again); });
        }
      },
      asio::use_awaitable);
}

void GiveBackRecvBuffer(int buffer) {
  if (thread_ring.pump) thread_ring.pump->GiveBack(buffer);
}

#else

// Where the event loop cannot wait on a descriptor of its own, no ring is used.
bool HaveRecvRing(const asio::any_io_executor&) { return false; }
asio::awaitable<platform::RecvRing::Completion> AwaitRecv(platform::SocketHandle) {
  co_return platform::RecvRing::Completion{nullptr, 0, nullptr, -1, true};
}
void PrepareRecvRing(const asio::any_io_executor&) {}
bool ArmRecv(const asio::any_io_executor&, platform::SocketHandle, RecvWaiter*) { return false; }
void GiveBackRecvBuffer(int) {}

#endif

// The completion of an idle connection's wait for readability. Its operation is allocated
// exactly to size: asio's recycling would let it keep a larger block cached from a busier
// operation for as long as the connection stays idle.
struct IdleWaiter::ReadinessDone {
  using allocator_type = std::allocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(std::error_code ec) const { w->Readable(ec); }
  IdleWaiter* w;
};

void IdleWaiter::WaitIdle(asio::ip::tcp::socket& socket) {
  socket_ = &socket;
  if (!ArmRecv(socket.get_executor(), socket.native_handle(), this)) WaitForReadiness();
}

void IdleWaiter::Received(const platform::RecvRing::Completion& c) {
  if (c.again) {
    WaitForReadiness();
    return;
  }
  Arrived(c);
}

void IdleWaiter::WaitForReadiness() {
  socket_->async_wait(asio::socket_base::wait_read, ReadinessDone{this});
}

}  // namespace velmora::httpserver
