#pragma once
// Per-thread caches that last as long as the process.
//
// A thread_local object with a destructor is destroyed when its thread ends; where thread-local
// storage is emulated (the Windows build) that storage may already be released when the
// destructor runs, which then reads freed memory. So each thread's cache is made on first use
// and kept, reachable, in a process-wide list, and never destroyed: the worker threads that use
// these caches live as long as the process anyway.
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::platform {

template <typename T>
T& ThreadCache() {
  thread_local T* mine = nullptr;
  if (mine == nullptr) [[unlikely]] {
    static std::mutex lock;
    static auto* all = new std::vector<std::unique_ptr<T>>();
    auto made = std::make_unique<T>();
    mine = made.get();
    const std::lock_guard guard(lock);
    all->push_back(std::move(made));
  }
  return *mine;
}

}  // namespace velmora::platform
