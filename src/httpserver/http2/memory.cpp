// Memory that busy connections reuse: gather buffers and nghttp2's small blocks, kept per
// thread.
#include "httpserver/http2/session.h"

namespace velmora::httpserver::http2_detail {

// Gather buffers between the turns of busy connections. A connection holds one only while it has
// output, so quiet connections stay small; a buffer grown afresh every turn would copy the output
// several times over. Everything of a connection runs on one thread, so a per-thread list needs
// no lock.
struct GatherBuffers {
  std::vector<std::string> list;
};

void TakeGatherBuffer(std::string& out) {
  if (out.capacity() >= kGatherCapacity) return;
  auto& t_gather_buffers = platform::ThreadCache<GatherBuffers>().list;
  if (t_gather_buffers.empty()) {
    out.reserve(kGatherCapacity);
    return;
  }
  out.swap(t_gather_buffers.back());
  t_gather_buffers.pop_back();
}

void ReleaseGatherBuffer(std::string& out) {
  out.clear();
  if (out.capacity() <= kKeepCapacity) return;
  auto& t_gather_buffers = platform::ThreadCache<GatherBuffers>().list;
  if (out.capacity() <= 2 * kGatherCapacity && t_gather_buffers.size() < kGatherBuffersKept) {
    t_gather_buffers.push_back(std::move(out));
  }
  std::string().swap(out);
}

// nghttp2 allocates and frees a few small blocks for every stream (its stream state, the copy of
// a reply head, queued frames, header table entries). Blocks of a few sizes are kept per thread
// for reuse: a session lives on one thread.
constexpr std::size_t kBlockSizes[] = {64, 128, 256, 512};
constexpr std::size_t kBlocksKept = 32;  // per size
constexpr uint32_t kUnpooled = 0xffffffff;

// In front of every block, keeping malloc's alignment.
struct alignas(16) BlockHead {
  uint32_t size_class;  // index into kBlockSizes, or kUnpooled
  std::size_t size;     // usable bytes
};

struct BlockPool {
  std::vector<BlockHead*> free[std::size(kBlockSizes)];
};

void* PoolMalloc(std::size_t size, void*) {
  uint32_t size_class = kUnpooled;
  for (uint32_t i = 0; i < std::size(kBlockSizes); ++i) {
    if (size <= kBlockSizes[i]) {
      size_class = i;
      break;
    }
  }
  BlockHead* b = nullptr;
  BlockPool& t_block_pool = platform::ThreadCache<BlockPool>();
  if (size_class != kUnpooled && !t_block_pool.free[size_class].empty()) {
    b = t_block_pool.free[size_class].back();
    t_block_pool.free[size_class].pop_back();
  } else {
    const std::size_t usable = size_class != kUnpooled ? kBlockSizes[size_class] : size;
    b = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + usable));
    if (b == nullptr) return nullptr;
    b->size_class = size_class;
    b->size = usable;
  }
  return b + 1;
}

void PoolFree(void* ptr, void*) {
  if (ptr == nullptr) return;
  BlockHead* b = static_cast<BlockHead*>(ptr) - 1;
  BlockPool& t_block_pool = platform::ThreadCache<BlockPool>();
  if (b->size_class != kUnpooled && t_block_pool.free[b->size_class].size() < kBlocksKept) {
    t_block_pool.free[b->size_class].push_back(b);
    return;
  }
  std::free(b);
}

void* PoolCalloc(std::size_t n, std::size_t size, void* ud) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = PoolMalloc(n * size, ud);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

void* PoolRealloc(void* ptr, std::size_t size, void* ud) {
  if (ptr == nullptr) return PoolMalloc(size, ud);
  const BlockHead* b = static_cast<const BlockHead*>(ptr) - 1;
  if (size <= b->size) return ptr;
  void* p = PoolMalloc(size, ud);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, b->size);
  PoolFree(ptr, ud);
  return p;
}

nghttp2_mem g_pooled_memory = {nullptr, &PoolMalloc, &PoolFree, &PoolCalloc, &PoolRealloc};

}  // namespace velmora::httpserver::http2_detail
