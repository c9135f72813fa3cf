// Fixed-size block pools: per-thread free lists over a shared depot.
#include "kivo_core/node_pool.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace kivo_core::node_pool {

namespace {

constexpr uint32_t kMaxPools = 32;
// Blocks a thread takes from the depot at once, and the most a thread keeps
// before it hands the surplus back.
constexpr uint32_t kBatch = 256;
constexpr uint32_t kKeep = 4 * kBatch;
constexpr size_t kSlabBytes = size_t{1} << 18;

struct FreeBlock {
  FreeBlock* next;
};

struct Depot {
  std::mutex mu;
  FreeBlock* head = nullptr;
  size_t count = 0;
  size_t block_size = 0;
  std::vector<void*> slabs;  // every slab stays reachable for the life of the process
  std::atomic<size_t> reserved{0};
};

// Never destroyed: nodes held by objects of static storage duration are
// released during exit, after any destructor would have run.
Depot* depots() {
  static Depot* d = new Depot[kMaxPools];
  return d;
}
std::atomic<uint32_t> pool_count{0};

struct LocalList {
  FreeBlock* head;
  uint32_t count;
};

// Trivially destructible, so it stays usable while a thread's other
// thread-local objects are destroyed; `dead` sends releases after the
// flush straight to the depot.
struct ThreadCache {
  LocalList lists[kMaxPools];
  bool dead;
};
thread_local constinit ThreadCache cache{};

// Hands a list's blocks back to the depot. The walk to the tail runs
// outside the lock.
void give_back(Depot& d, FreeBlock* head, uint32_t count) {
  if (head == nullptr) return;
  FreeBlock* tail = head;
  while (tail->next != nullptr) tail = tail->next;
  std::lock_guard lock(d.mu);
  tail->next = d.head;
  d.head = head;
  d.count += count;
}

// Gives a finishing thread's blocks back to the depot.
struct CacheFlusher {
  bool armed = false;
  ~CacheFlusher() {
    const uint32_t n = pool_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i) {
      LocalList& l = cache.lists[i];
      give_back(depots()[i], l.head, l.count);
      l = LocalList{nullptr, 0};
    }
    cache.dead = true;
  }
};
thread_local CacheFlusher flusher;

}  // namespace

Pool::Pool(size_t block_size) : block_size_((block_size + 7) / 8 * 8) {
  index_ = pool_count.fetch_add(1, std::memory_order_acq_rel);
  if (index_ >= kMaxPools) throw std::logic_error("internal error: too many node pools");
  depots()[index_].block_size = block_size_;
}

size_t Pool::reserved_bytes() const {
  return depots()[index_].reserved.load(std::memory_order_relaxed);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block is its own heap allocation, so that
// use after release and leaks of nodes stay visible.
void* Pool::allocate() {
  return ::operator new(block_size_);
}
void Pool::deallocate(void* block) noexcept {
  ::operator delete(block);
}
#else
void* Pool::allocate() {
  LocalList& l = cache.lists[index_];
  if (FreeBlock* b = l.head) {
    l.head = b->next;
    --l.count;
    return b;
  }
  Depot& d = depots()[index_];
  const bool dead = cache.dead;
  if (!dead) flusher.armed = true;  // registers the flush at thread exit
  {
    std::lock_guard lock(d.mu);
    if (d.head != nullptr) {
      FreeBlock* b = d.head;
      d.head = b->next;
      --d.count;
      if (!dead) {
        // Take a batch along for the next allocations.
        FreeBlock* first = d.head;
        FreeBlock* last = nullptr;
        uint32_t taken = 0;
        for (FreeBlock* p = first; p != nullptr && taken < kBatch; p = p->next) {
          last = p;
          ++taken;
        }
        if (taken > 0) {
          d.head = last->next;
          d.count -= taken;
          last->next = nullptr;
          l.head = first;
          l.count = taken;
        }
      }
      return b;
    }
  }
  // A fresh slab: the first block is the answer, the rest join the list.
  const size_t n = kSlabBytes / block_size_;
  char* slab = static_cast<char*>(std::malloc(n * block_size_));
  if (slab == nullptr) throw std::bad_alloc();
  {
    std::lock_guard lock(d.mu);
    d.slabs.push_back(slab);
  }
  d.reserved.fetch_add(n * block_size_, std::memory_order_relaxed);
  FreeBlock* head = nullptr;
  for (size_t i = n; i-- > 1;) {
    auto* b = reinterpret_cast<FreeBlock*>(slab + i * block_size_);
    b->next = head;
    head = b;
  }
  if (dead) {
    give_back(d, head, static_cast<uint32_t>(n - 1));
  } else {
    l.head = head;
    l.count = static_cast<uint32_t>(n - 1);
  }
  return slab;
}

void Pool::deallocate(void* block) noexcept {
  auto* b = static_cast<FreeBlock*>(block);
  if (cache.dead) {
    Depot& d = depots()[index_];
    std::lock_guard lock(d.mu);
    b->next = d.head;
    d.head = b;
    ++d.count;
    return;
  }
  LocalList& l = cache.lists[index_];
  if (l.count == 0) flusher.armed = true;
  b->next = l.head;
  l.head = b;
  if (++l.count <= kKeep) return;
  // Keep one batch and hand the rest back.
  FreeBlock* keep_last = l.head;
  for (uint32_t i = 1; i < kBatch; ++i) keep_last = keep_last->next;
  FreeBlock* rest = keep_last->next;
  keep_last->next = nullptr;
  const uint32_t rest_count = l.count - kBatch;
  l.count = kBatch;
  give_back(depots()[index_], rest, rest_count);
}
#endif

}  // namespace kivo_core::node_pool
