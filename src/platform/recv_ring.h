#pragma once
// Receives armed through the kernel's submission ring (io_uring on Linux). An idle connection's
// wait then costs no system call of its own: the receive is queued with those of the other
// connections and submitted with them in one call, and the bytes arrive in a buffer of a pool
// the ring shares, so the idle connection still holds no buffer. Where the ring is missing or
// refused (an older kernel, a system-call filter, io_uring_disabled, another system), Open gives
// null and the caller waits for readiness as before.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sockets.h"

namespace velmora::platform {

class RecvRing {
 public:
  // What one receive gave: bytes in data (result > 0), the end of the stream (0), or -errno.
  struct Completion {
    void* tag;
    int result;
    const char* data;
    int buffer;  // the pool buffer holding data (only when result > 0), or -1
    // Nothing was received and the stream did not end (the pool ran dry, the wait was
    // interrupted): the caller waits for readiness instead.
    bool again;
  };
  // Bytes one pooled buffer holds (one receive takes at most this much).
  static constexpr std::size_t kBufferSize = 2048;

  // A ring for the calling thread, or null where rings are refused (each worker asks once, when
  // it starts).
  static std::unique_ptr<RecvRing> Open();

  virtual ~RecvRing() = default;
  // The descriptor that becomes readable when completions wait.
  virtual int fd() const = 0;
  // Queues one receive on s; its completion carries tag. Submitted by the next Submit. False
  // when the queue has no room even after submitting what it holds: nothing was queued.
  virtual bool QueueRecv(SocketHandle s, void* tag) = 0;
  // Submits what was queued in one system call; true when some of it is still queued (an
  // interrupted call, a kernel that wants its completions collected first).
  virtual bool Submit() = 0;
  // Takes the next completion; false when none waits.
  virtual bool Next(Completion* out) = 0;
  // Gives a pool buffer back once its bytes have been copied out.
  virtual void GiveBack(int buffer) = 0;
};

}  // namespace velmora::platform
