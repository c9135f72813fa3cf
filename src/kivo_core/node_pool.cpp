// Fixed-size block pools: per-thread free lists over a shared depot that
// keeps each slab's free blocks apart.
#include "kivo_core/node_pool.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kivo_core::node_pool {

namespace {

constexpr uint32_t kMaxPools = 32;
// Blocks a thread takes from the depot at once, and the most a thread keeps
// before it hands the surplus back.
constexpr uint32_t kBatch = 256;
constexpr uint32_t kKeep = 4 * kBatch;
// Slabs are aligned to their size, so a block's slab is its address with
// the low bits cleared. A slab is written whole when it is made, so a small
// one keeps the memory of each pool's last, partly used slab small.
constexpr size_t kSlabBytes = size_t{1} << 16;

struct FreeBlock {
  FreeBlock* next;
};

// The head of a slab, before its first block: the slab's blocks that are
// in the depot, and its place in the depot's list of slabs with such
// blocks. Blocks a thread holds or a node uses are not counted here, so a
// slab whose count reaches its capacity has none in use anywhere.
struct Slab {
  FreeBlock* head = nullptr;
  uint32_t free = 0;
  uint32_t capacity = 0;
  Slab* prev = nullptr;
  Slab* next = nullptr;
};

Slab* slab_of(const void* block) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kSlabBytes} - 1));
}

struct Depot {
  std::mutex mu;
  // The slabs with blocks in the depot, most recently given blocks first.
  Slab* partial = nullptr;
  size_t block_size = 0;
  // Where a slab's first block starts: its head, rounded up to the blocks.
  size_t first_block = 0;
  std::atomic<size_t> reserved{0};

  void link(Slab* s) {
    s->prev = nullptr;
    s->next = partial;
    if (partial != nullptr) partial->prev = s;
    partial = s;
  }
  void unlink(Slab* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    else partial = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }
  // Puts the run first ... last of blocks of slab s (n blocks) in the
  // depot; the caller holds mu.
  void put(Slab* s, FreeBlock* first, FreeBlock* last, uint32_t n) {
    last->next = s->head;
    s->head = first;
    if (s->free == 0) link(s);
    s->free += n;
  }
  // Takes up to `want` blocks as one list in order (its tail in `last`);
  // the caller holds mu and the depot holds blocks.
  FreeBlock* take(uint32_t want, FreeBlock*& last, uint32_t& taken) {
    FreeBlock* first = nullptr;
    last = nullptr;
    taken = 0;
    while (taken < want && partial != nullptr) {
      Slab* s = partial;
      FreeBlock* f = s->head;
      FreeBlock* l = f;
      uint32_t k = 1;
      while (k < want - taken && k < s->free) {
        l = l->next;
        ++k;
      }
      s->head = l->next;
      s->free -= k;
      if (s->free == 0) unlink(s);
      l->next = nullptr;
      if (last == nullptr) first = f;
      else last->next = f;
      last = l;
      taken += k;
    }
    return first;
  }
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

// Hands a list's blocks back to the depot, each to its slab. The walk that
// cuts the list into runs of one slab (blocks freed together mostly lie
// together) runs outside the lock; the runs are put in under it.
void give_back(Depot& d, FreeBlock* head) {
  struct Run {
    Slab* slab;
    FreeBlock* first;
    FreeBlock* last;
    uint32_t n;
  };
  constexpr size_t kRuns = 64;
  Run runs[kRuns];
  size_t nruns = 0;
  const auto flush = [&] {
    std::lock_guard lock(d.mu);
    for (size_t i = 0; i < nruns; ++i) d.put(runs[i].slab, runs[i].first, runs[i].last, runs[i].n);
    nruns = 0;
  };
  for (FreeBlock* b = head; b != nullptr; b = b->next) {
    Slab* s = slab_of(b);
    if (nruns > 0 && runs[nruns - 1].slab == s) {
      runs[nruns - 1].last = b;
      ++runs[nruns - 1].n;
      continue;
    }
    // The runs put in so far end before b, whose successor is read next.
    if (nruns == kRuns) flush();
    runs[nruns++] = Run{s, b, b, 1};
  }
  if (nruns > 0) flush();
}

// Gives a finishing thread's blocks back to the depot.
struct CacheFlusher {
  bool armed = false;
  ~CacheFlusher() {
    const uint32_t n = pool_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i) {
      LocalList& l = cache.lists[i];
      give_back(depots()[i], l.head);
      l = LocalList{nullptr, 0};
    }
    cache.dead = true;
  }
};
thread_local CacheFlusher flusher;

#if defined(__linux__)
// A new slab's free list is written through all of its blocks at once, so
// its pages are entered in one call instead of one fault each. A kernel
// without the call leaves them to fault in as they are written.
void populate(void* at, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  madvise(at, bytes, MADV_POPULATE_WRITE);
#endif
}

// Slabs are cut from chunks mapped straight from the system, one mapping
// for many slabs; a released slab is unmapped, so its pages leave the
// process at once. A chunk's slabs not yet handed out were never written
// and hold no memory.
constexpr size_t kChunkBytes = size_t{2} << 20;
constexpr size_t kSlabsPerChunk = kChunkBytes / kSlabBytes;

// A mapping of kChunkBytes aligned to its size, or null.
void* map_chunk() {
  constexpr int prot = PROT_READ | PROT_WRITE;
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // The system mostly aligns a mapping of this size already.
  void* p = mmap(nullptr, kChunkBytes, prot, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if ((reinterpret_cast<uintptr_t>(p) & (kChunkBytes - 1)) == 0) return p;
  munmap(p, kChunkBytes);
  // Twice the size holds an aligned chunk; the rest is unmapped.
  p = mmap(nullptr, 2 * kChunkBytes, prot, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (at + kChunkBytes - 1) & ~(uintptr_t{kChunkBytes} - 1);
  const uintptr_t end = at + 2 * kChunkBytes;
  if (aligned > at) munmap(p, aligned - at);
  if (aligned + kChunkBytes < end) munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - (aligned + kChunkBytes));
  return reinterpret_cast<void*>(aligned);
}

// From this many slabs held by the pools on (a large network's trees), a
// new chunk is entered whole on huge pages: a few entries instead of one per
// 4 KiB page, which costs several times less. A small model's chunks enter
// only the slabs handed out, so it never holds a chunk's unused part.
constexpr size_t kHugeFrom = 256;

// The chunk whose slabs are still to hand out, shared by every pool.
struct ChunkSource {
  std::mutex mu;
  char* next = nullptr;
  size_t left = 0;
  bool whole = false;  // the chunk is entered whole, on huge pages
};
ChunkSource& chunk_source() {
  static ChunkSource* c = new ChunkSource;
  return *c;
}
// The slabs the pools hold.
std::atomic<size_t> held_slabs{0};

[[maybe_unused]] void* new_slab() {
  ChunkSource& c = chunk_source();
  void* slab = nullptr;
  void* fresh_whole = nullptr;
  bool whole = false;
  {
    std::lock_guard lock(c.mu);
    if (c.left == 0) {
      void* chunk = map_chunk();
      if (chunk == nullptr) return nullptr;
      c.next = static_cast<char*>(chunk);
      c.left = kSlabsPerChunk;
      c.whole = held_slabs.load(std::memory_order_relaxed) >= kHugeFrom;
      if (c.whole) {
#if defined(MADV_HUGEPAGE)
        // Asked before any of its pages is written.
        madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
#endif
        fresh_whole = chunk;
      }
    }
    slab = c.next;
    c.next += kSlabBytes;
    --c.left;
    whole = c.whole;
  }
  held_slabs.fetch_add(1, std::memory_order_relaxed);
  // Entered outside the lock; a pool that takes one of the chunk's slabs
  // meanwhile enters what it writes itself.
  if (fresh_whole != nullptr) {
    populate(fresh_whole, kChunkBytes);
  } else if (!whole) {
    populate(slab, kSlabBytes);
  }
  return slab;
}
[[maybe_unused]] void drop_slab(void* slab) {
  munmap(slab, kSlabBytes);
  held_slabs.fetch_sub(1, std::memory_order_relaxed);
}
// Gives back the slabs of a chunk entered whole that are not handed out
// yet: entered, they hold memory no node uses.
[[maybe_unused]] void drop_unused_entered() {
  ChunkSource& c = chunk_source();
  std::lock_guard lock(c.mu);
  if (!c.whole || c.left == 0) return;
  munmap(c.next, c.left * kSlabBytes);
  c.left = 0;
}
#else
[[maybe_unused]] void* new_slab() { return std::aligned_alloc(kSlabBytes, kSlabBytes); }
[[maybe_unused]] void drop_slab(void* slab) { std::free(slab); }
[[maybe_unused]] void drop_unused_entered() {}
#endif

}  // namespace

Pool::Pool(size_t block_size) : block_size_((block_size + 7) / 8 * 8) {
  index_ = pool_count.fetch_add(1, std::memory_order_acq_rel);
  if (index_ >= kMaxPools) throw std::logic_error("internal error: too many node pools");
  Depot& d = depots()[index_];
  d.block_size = block_size_;
  d.first_block = (sizeof(Slab) + block_size_ - 1) / block_size_ * block_size_;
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

size_t release_free_slabs() { return 0; }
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
    if (d.partial != nullptr) {
      // One block for the answer and, but on a finishing thread, a batch
      // along for the next allocations.
      FreeBlock* last = nullptr;
      uint32_t taken = 0;
      FreeBlock* b = d.take(dead ? 1 : kBatch + 1, last, taken);
      l.head = b->next;
      l.count = taken - 1;
      return b;
    }
  }
  // A fresh slab: the first block is the answer, the rest join the list.
  void* mapped = new_slab();
  if (mapped == nullptr) throw std::bad_alloc();
  char* const base = static_cast<char*>(mapped);
  const size_t n = (kSlabBytes - d.first_block) / block_size_;
  Slab* const slab = new (base) Slab();
  slab->capacity = static_cast<uint32_t>(n);
  char* const blocks = base + d.first_block;
  d.reserved.fetch_add(kSlabBytes, std::memory_order_relaxed);
  FreeBlock* head = nullptr;
  for (size_t i = n; i-- > 1;) {
    auto* b = reinterpret_cast<FreeBlock*>(blocks + i * block_size_);
    b->next = head;
    head = b;
  }
  if (dead) {
    give_back(d, head);
  } else {
    l.head = head;
    l.count = static_cast<uint32_t>(n - 1);
  }
  return blocks;
}

void Pool::deallocate(void* block) noexcept {
  auto* b = static_cast<FreeBlock*>(block);
  if (cache.dead) {
    Depot& d = depots()[index_];
    std::lock_guard lock(d.mu);
    d.put(slab_of(b), b, b, 1);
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
  l.count = kBatch;
  give_back(depots()[index_], rest);
}

size_t release_free_slabs() {
  size_t released = 0;
  std::vector<Slab*> empty;
  const uint32_t pools = pool_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < pools; ++i) {
    Depot& d = depots()[i];
    // This thread's blocks first, so that their slabs may go too.
    LocalList& l = cache.lists[i];
    give_back(d, l.head);
    l = LocalList{nullptr, 0};
    empty.clear();
    {
      std::lock_guard lock(d.mu);
      for (Slab* s = d.partial; s != nullptr;) {
        Slab* const next = s->next;
        if (s->free == s->capacity) {
          d.unlink(s);
          empty.push_back(s);
        }
        s = next;
      }
    }
    for (Slab* s : empty) drop_slab(s);
    d.reserved.fetch_sub(empty.size() * kSlabBytes, std::memory_order_relaxed);
    released += empty.size() * kSlabBytes;
  }
  drop_unused_entered();
  return released;
}
#endif
}  // namespace kivo_core::node_pool
