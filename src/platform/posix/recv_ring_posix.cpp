#include "platform/recv_ring.h"

#if VELMORA_IO_URING
#include <liburing.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#endif

namespace velmora::platform {

#if VELMORA_IO_URING
namespace {

constexpr unsigned kSubmitEntries = 256;
// Completions of receives armed by idle connections wait here until the worker collects them;
// the kernel keeps any beyond it, so this only sets how many are collected without a call.
constexpr unsigned kCompletionEntries = 4096;
// Pooled buffers per ring: enough for the receives that complete between two collections of
// one worker; one that finds the pool empty completes with ENOBUFS and its connection waits
// for readiness instead.
constexpr unsigned kBuffers = 64;
constexpr int kGroup = 0;

class UringRecvRing final : public RecvRing {
 public:
  ~UringRecvRing() override {
    if (ring_ready_) io_uring_queue_exit(&ring_);
    if (slots_ != nullptr) munmap(slots_, SlotBytes());
  }

  // Every step must work, or the ring is not used at all.
  bool Init() {
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = kCompletionEntries;
    if (io_uring_queue_init_params(kSubmitEntries, &ring_, &p) != 0) return false;
    ring_ready_ = true;
    // Without it a completion could be dropped when the completion queue is full.
    if ((p.features & IORING_FEAT_NODROP) == 0) return false;
    void* mem =
        mmap(nullptr, SlotBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    slots_ = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(slots_);
    reg.ring_entries = kBuffers;
    reg.bgid = kGroup;
    if (io_uring_register_buf_ring(&ring_, &reg, 0) != 0) return false;
    // The pool is the worker's, not any connection's: touched once here, when the worker starts.
    pool_ = std::make_unique<char[]>(kBuffers * kBufferSize);
    std::memset(pool_.get(), 0, kBuffers * kBufferSize);
    io_uring_buf_ring_init(slots_);
    for (unsigned i = 0; i < kBuffers; ++i) Add(static_cast<int>(i), static_cast<int>(i));
    io_uring_buf_ring_advance(slots_, static_cast<int>(kBuffers));
    return true;
  }

  int fd() const override { return ring_.ring_fd; }

  bool QueueRecv(SocketHandle s, void* tag) override {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      Submit();
      sqe = io_uring_get_sqe(&ring_);
      if (sqe == nullptr) return false;
    }
    io_uring_prep_recv(sqe, s, nullptr, kBufferSize, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data(sqe, tag);
    return true;
  }

  bool Submit() override {
    // A failed call leaves the entries queued for the next one.
    (void)io_uring_submit(&ring_);
    return io_uring_sq_ready(&ring_) > 0;
  }

  bool Next(Completion* out) override {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&ring_, &cqe) != 0 || cqe == nullptr) return false;
    out->tag = io_uring_cqe_get_data(cqe);
    out->result = cqe->res;
    out->buffer = -1;
    out->data = nullptr;
    if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
      const auto buffer = static_cast<int>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
      if (cqe->res > 0) {
        out->buffer = buffer;
        out->data = pool_.get() + static_cast<std::size_t>(buffer) * kBufferSize;
      } else {
        GiveBack(buffer);  // a buffer that holds nothing goes back at once
      }
    }
    const int res = cqe->res;
    out->again = res == -ENOBUFS || res == -EINTR || res == -EAGAIN || res == -ECANCELED;
    io_uring_cqe_seen(&ring_, cqe);
    return true;
  }

  void GiveBack(int buffer) override {
    Add(buffer, 0);
    io_uring_buf_ring_advance(slots_, 1);
  }

 private:
  static std::size_t SlotBytes() { return kBuffers * sizeof(io_uring_buf); }
  void Add(int buffer, int offset) {
    io_uring_buf_ring_add(slots_, pool_.get() + static_cast<std::size_t>(buffer) * kBufferSize,
                          kBufferSize, static_cast<unsigned short>(buffer),
                          io_uring_buf_ring_mask(kBuffers), offset);
  }

  io_uring ring_{};
  bool ring_ready_ = false;
  io_uring_buf_ring* slots_ = nullptr;
  std::unique_ptr<char[]> pool_;
};

}  // namespace

std::unique_ptr<RecvRing> RecvRing::Open() {
  auto r = std::make_unique<UringRecvRing>();
  if (!r->Init()) return nullptr;
  return r;
}

#else

// Built without the ring: every wait goes through the event loop.
std::unique_ptr<RecvRing> RecvRing::Open() { return nullptr; }

#endif

}  // namespace velmora::platform
