// Pools of fixed-size blocks for the nodes of expression trees: one cheap
// allocation per node instead of a general heap allocation.
//
// Every thread keeps its own free list per pool and takes from or gives to a
// shared depot in batches, so allocation and release rarely touch a lock.
// A block may be released on any thread, not only the one that took it
// (trees are built on one thread and dropped on another by worker pools):
// blocks of one pool are interchangeable, so a released block simply joins
// the releasing thread's list. Memory of released blocks stays in the pool
// for later nodes until release_free_slabs gives back the slabs none of
// whose blocks is in use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo_core::node_pool {

// One pool of blocks of `block_size` bytes, rounded up to a multiple of 8
// (nodes need no stronger alignment). Pools are
// created once, as objects of static storage duration.
class Pool {
 public:
  explicit Pool(size_t block_size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A block of block_size() bytes aligned to 8; throws std::bad_alloc.
  void* allocate();
  // Returns a block taken from this pool, on any thread.
  void deallocate(void* block) noexcept;

  size_t block_size() const { return block_size_; }

  // The bytes of the slabs the pool holds, over every thread.
  size_t reserved_bytes() const;

 private:
  size_t block_size_;
  uint32_t index_;  // this pool's slot in each thread's cache
};

// Gives the slabs of every pool whose blocks are all free back to the
// system and returns their bytes. The calling thread's own free blocks go
// back to their slabs first; blocks other threads keep for their next nodes
// hold their slabs. Cheap (it visits slabs, not blocks) and safe beside
// other threads allocating and releasing: a later node takes a fresh slab.
size_t release_free_slabs();

// The shared count of a node, held in the node itself. A new node starts
// with one owner.
using RefCount = std::atomic<uint32_t>;

inline void retain(const RefCount& c) noexcept {
  const_cast<RefCount&>(c).fetch_add(1, std::memory_order_relaxed);
}

// Drops one owner; true when it was the last, so the caller destroys the
// node. A sole owner skips the atomic update: nobody else can copy the node.
inline bool release_is_last(const RefCount& c) noexcept {
  auto& m = const_cast<RefCount&>(c);
  return m.load(std::memory_order_acquire) == 1 || m.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// A handle word that names a pooled node: not null and with its lowest bit
// clear. A handle class may keep a leaf inside the word itself, marked by the
// lowest bit (nodes are aligned to 8, so a node's address never has it); such
// a word is neither counted nor released.
template <class N>
inline bool is_counted(const N* p) noexcept {
  const auto bits = reinterpret_cast<std::uintptr_t>(p);
  return bits != 0 && (bits & 1u) == 0;
}

// The pool of the nodes of type N, one for the whole program.
template <class N>
Pool& pool_for() {
  static_assert(alignof(N) <= 8, "pool blocks are aligned to 8");
  static Pool pool(sizeof(N));
  return pool;
}

// The pool of blocks of `bytes` bytes, shared by every node type of that
// size, one for the whole program.
template <size_t bytes>
Pool& pool_of_size() {
  static Pool pool(bytes);
  return pool;
}

// The tag of alternative T of a node family whose alternatives are Alts, in
// that order: its position among them.
template <class Kind, class T, class... Alts>
consteval Kind tag_among() {
  static_assert((std::is_same_v<T, Alts> || ...), "not a node alternative");
  constexpr bool same[] = {std::is_same_v<T, Alts>...};
  size_t i = 0;
  while (!same[i]) ++i;
  return static_cast<Kind>(i);
}

// A node of alternative T of a family whose header is Header: the header,
// built from T's tag, then the payload.
template <class Header, class T, auto tag>
struct Tagged final : Header {
  template <class A>
  explicit Tagged(A&& a) : Header(tag), alt(std::forward<A>(a)) {}
  T alt;
};

// The pool of the nodes of type N shared by every node type of its size
// (rounded up to 8 bytes).
template <class N>
Pool& sized_pool_for() {
  static_assert(alignof(N) <= 8, "pool blocks are aligned to 8");
  return pool_of_size<(sizeof(N) + 7) / 8 * 8>();
}

// A counted handle to a node of type N, a pointer and nothing else (or a
// word that is_counted() refuses, which it leaves alone); Owner is
// the handle class built on it, which provides
// `static void release(const N*) noexcept` for a node whose last handle went
// away. A moved-from handle holds no node.
template <class N, class Owner>
class Handle {
 protected:
  Handle() = default;
  explicit Handle(const N* p) noexcept : p_(p) {}
  Handle(const Handle& other) noexcept : p_(other.p_) {
    if (is_counted(p_)) retain(p_->refs);
  }
  Handle(Handle&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Handle& operator=(const Handle& other) noexcept {
    const N* old = p_;
    p_ = other.p_;
    if (is_counted(p_)) retain(p_->refs);
    drop(old);
    return *this;
  }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      const N* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      drop(old);
    }
    return *this;
  }
  ~Handle() { drop(p_); }

  static void drop(const N* p) noexcept {
    if (is_counted(p) && release_is_last(p->refs)) Owner::release(p);
  }

  const N* p_ = nullptr;
};

// Destroys `root`, whose last handle went away, and every descendant that was
// held only through it, without recursing: steal(node, take) hands each child
// pointer of a node to take(const N*) and clears the child's handle, so every
// node is destroyed with empty child handles; destroy(const N*) then ends the
// node and returns its block to its pool.
template <class N, class HasChildren, class Steal, class Destroy>
void release_tree(const N* root, HasChildren&& has_children, Steal&& steal, Destroy&& destroy) noexcept {
  // The nodes still to free form one last-in first-out stack: the first
  // entries in a fixed array (most trees never fill it, so freeing them
  // allocates nothing), the rest in `spill`. Entries go to `spill` as soon as
  // it holds any, so popping `spill` before the array keeps the exact order.
  constexpr std::size_t kInline = 64;
  const N* inline_stack[kInline];
  std::size_t inline_size = 0;
  std::vector<const N*> spill;
  const auto take = [&](const N* c) {
    if (!is_counted(c) || !release_is_last(c->refs)) return;
    if (spill.empty() && inline_size < kInline)
      inline_stack[inline_size++] = c;
    else
      spill.push_back(c);
  };
  for (const N* cur = root;;) {
    // The last handle is gone, so no reader can observe the change.
    if (has_children(*cur)) steal(const_cast<N&>(*cur), take);
    destroy(cur);
    if (!spill.empty()) {
      cur = spill.back();
      spill.pop_back();
    } else if (inline_size > 0) {
      cur = inline_stack[--inline_size];
    } else {
      return;
    }
  }
}

// release_tree for nodes that all come from pool_for<N>().
template <class N, class HasChildren, class Steal>
void release_tree(const N* root, HasChildren&& has_children, Steal&& steal) noexcept {
  Pool& pool = pool_for<N>();
  release_tree(root, has_children, steal, [&pool](const N* n) {
    n->~N();
    pool.deallocate(const_cast<N*>(n));
  });
}

}  // namespace kivo_core::node_pool
