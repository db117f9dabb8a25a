#include "p2p/quic_mem.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace lumora::p2p::detail {
namespace {

// In front of every block: the size asked for, and where the block lives (`Header::pages`:
// 0 from malloc, a page count for a slot of the page pool, `piece_tag` + class for a piece).
// 16 bytes keep the block aligned as malloc's are.
struct alignas(16) Header {
  std::size_t size;
  std::size_t pages;
};

constexpr std::size_t piece_tag = std::size_t{1} << 32;

// Sanitizers do not look into mapped memory for pointers to heap blocks: what only such a
// block points to would show up as a leak. They get malloc throughout.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool use_pages = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool use_pages = false;
#else
constexpr bool use_pages = true;
#endif
#else
constexpr bool use_pages = true;
#endif

// Slots of up to this many pages come from the page pool; larger blocks from malloc.
constexpr std::size_t max_pages = 16;
// Pages are mapped this many at a time.
constexpr std::size_t slab_pages = 512;
// Beyond this many free pages, a freed slot's pages go back to the kernel (it keeps its
// address and is reused all the same).
constexpr std::size_t max_free_resident_pages = 2048;
// What a block may use of its slot's first page before it reaches the second one. The
// blocks' idle connections keep (table heads, the first objects of a pool) use a few
// hundred bytes.
constexpr std::size_t head_room = 1536;
// The sizes of the pieces small blocks get, their header included; the largest class is
// a whole front (see PagePool).
constexpr std::array<std::size_t, 9> piece_sizes{64, 128, 192, 256, 384, 512, 768, 1024, 1280};
constexpr std::size_t classes = piece_sizes.size() + 1;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The part of a slot's first page before its block.
std::size_t front_size() {
  return page_size() - head_room;
}

// The front ends with the count of its pieces in use (see PagePool).
std::size_t piece_size(std::size_t cls) {
  return cls < piece_sizes.size() ? piece_sizes[cls] : front_size() - sizeof(Header);
}

// A slot is whole pages: its block (header first) starts `front_size()` bytes in, so that
// the block's head and the front share the slot's first page. Blocks of one size share
// slots of one page count, and pages never touched never become resident. The fronts are
// cut into pieces for small blocks, which thus live in pages the heads of large ones keep
// resident anyway. Each front ends with the count of its pieces in use: a freed slot beyond
// the free pages kept goes back to the kernel whole when none is.
// Thread-safe: a connection may be deleted on any thread.
class PagePool {
 public:
  void* take_slot(std::size_t pages) {
    std::lock_guard lock(mu_);
    auto& list = free_[pages];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      free_pages_ -= pages;
      tail(static_cast<std::uint8_t*>(p)).released = 0;
      return p;
    }
    if (slab_left_ < pages) {
      void* slab = mmap(nullptr, slab_pages * page_size(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (slab == MAP_FAILED) return nullptr;
      // A huge page would make the whole slab resident at once.
      madvise(slab, slab_pages * page_size(), MADV_NOHUGEPAGE);
      // The rest of the old slab is not lost: it goes to the free lists in pieces.
      while (slab_left_ > 0) {
        std::size_t n = std::min(slab_left_, max_pages);
        free_[n].push_back(new_slot(n));
        free_pages_ += n;
      }
      slabs_.push_back(slab);
      slab_next_ = static_cast<std::uint8_t*>(slab);
      slab_left_ = slab_pages;
      mapped_pages_ += slab_pages;
    }
    return new_slot(pages);
  }

  void give_slot(void* p, std::size_t pages) {
    auto* slot = static_cast<std::uint8_t*>(p);
    std::unique_lock lock(mu_);
    if (free_pages_ + pages > max_free_resident_pages) {
      if (tail(slot).live == 0) {
        // Under the lock: no piece of the front may be handed out meanwhile. Its free
        // pieces and its tail read as zero again, as they should.
        madvise(slot, pages * page_size(), MADV_DONTNEED);
      } else {
        // The first page stays while pieces of its front are in use.
        tail(slot).released = 1;
        lock.unlock();
        madvise(slot + page_size(), (pages - 1) * page_size(), MADV_DONTNEED);
        lock.lock();
      }
    }
    free_[pages].push_back(p);
    free_pages_ += pages;
  }

  // A piece of class `cls`, or nothing when no front is left.
  void* take_piece(std::size_t cls) {
    std::lock_guard lock(mu_);
    auto& list = pieces_[cls];
    if (list.empty()) {
      if (fronts_.empty()) return nullptr;
      auto* front = static_cast<std::uint8_t*>(fronts_.back());
      fronts_.pop_back();
      const std::size_t size = piece_size(cls);
      const std::size_t n = (front_size() - sizeof(Header)) / size;
      // Handed out from the front's start on.
      for (std::size_t i = n; i-- > 0;) list.push_back(front + i * size);
    }
    void* p = list.back();
    list.pop_back();
    ++tail(front_of(p)).live;
    return p;
  }

  void give_piece(void* p, std::size_t cls) {
    std::lock_guard lock(mu_);
    std::uint8_t* front = front_of(p);
    pieces_[cls].push_back(p);
    if (--tail(front).live == 0 && tail(front).released != 0) {
      madvise(front, page_size(), MADV_DONTNEED);
    }
  }

  std::size_t mapped_pages() {
    std::lock_guard lock(mu_);
    return mapped_pages_;
  }

  std::size_t resident_pages() {
    std::lock_guard lock(mu_);
    std::vector<unsigned char> in_core(slab_pages);
    std::size_t n = 0;
    for (void* slab : slabs_) {
      if (mincore(slab, slab_pages * page_size(), in_core.data()) != 0) continue;
      for (unsigned char c : in_core) n += c & 1u;
    }
    return n;
  }

 private:
  // A front lies at the start of its slot's first page, and so does a piece's front.
  static std::uint8_t* front_of(void* piece) {
    auto a = reinterpret_cast<std::uintptr_t>(piece);
    return reinterpret_cast<std::uint8_t*>(a - a % page_size());
  }
  // At the front's end: how many of its pieces are in use, and whether its slot is free
  // with the rest of its pages given back (the first to follow with the last piece).
  struct FrontTail {
    std::uint32_t live;
    std::uint32_t released;
  };
  static FrontTail& tail(std::uint8_t* front) {
    return *reinterpret_cast<FrontTail*>(front + front_size() - sizeof(Header));
  }

  // Under mu_, with the pages in the current slab.
  void* new_slot(std::size_t pages) {
    void* p = slab_next_;
    slab_next_ += pages * page_size();
    slab_left_ -= pages;
    fronts_.push_back(p);
    return p;
  }

  std::mutex mu_;
  std::array<std::vector<void*>, max_pages + 1> free_;
  std::array<std::vector<void*>, classes> pieces_;
  std::vector<void*> fronts_;  // not yet cut into pieces
  std::vector<void*> slabs_;
  std::size_t free_pages_ = 0;
  std::uint8_t* slab_next_ = nullptr;
  std::size_t slab_left_ = 0;
  std::size_t mapped_pages_ = 0;
};

PagePool& pool() {
  // Never destroyed: connections may outlive static destruction on other threads.
  static auto* p = new PagePool;
  return *p;
}

std::size_t pages_for(std::size_t n) {
  return (front_size() + sizeof(Header) + n + page_size() - 1) / page_size();
}

bool paged(std::size_t n) {
  return use_pages && n >= page_block && pages_for(n) <= max_pages;
}

// The piece class for `n` bytes, or `classes` when the block is too big for one.
std::size_t class_for(std::size_t n) {
  if (!use_pages || n + sizeof(Header) > piece_size(piece_sizes.size())) return classes;
  for (std::size_t c = 0; c < piece_sizes.size(); ++c) {
    if (n + sizeof(Header) <= piece_sizes[c]) return c;
  }
  return piece_sizes.size();
}

void* allocate(std::size_t n, bool zero) {
  if (n > SIZE_MAX / 2) return nullptr;
  Header* h = nullptr;
  std::size_t cls = class_for(n);
  if (cls < classes) {
    h = static_cast<Header*>(pool().take_piece(cls));
    if (h != nullptr) {
      h->pages = piece_tag + cls;
      if (zero) std::memset(h + 1, 0, n);
    }
  } else if (!zero && paged(n)) {
    // Zeroed blocks are written all over anyway: malloc serves them.
    std::size_t pages = pages_for(n);
    auto* slot = static_cast<std::uint8_t*>(pool().take_slot(pages));
    if (slot == nullptr) return nullptr;
    h = reinterpret_cast<Header*>(slot + front_size());
    h->pages = pages;
  }
  if (h == nullptr) {
    const std::size_t total = n + sizeof(Header);
    h = static_cast<Header*>(zero ? std::calloc(1, total) : std::malloc(total));
    if (h == nullptr) return nullptr;
    h->pages = 0;
  }
  h->size = n;
  return h + 1;
}

Header* header(void* p) {
  return static_cast<Header*>(p) - 1;
}

void release(void* p) {
  if (p == nullptr) return;
  Header* h = header(p);
  if (h->pages >= piece_tag) {
    pool().give_piece(h, h->pages - piece_tag);
  } else if (h->pages != 0) {
    pool().give_slot(reinterpret_cast<std::uint8_t*>(h) - front_size(), h->pages);
  } else {
    std::free(h);
  }
}

void* mem_malloc(std::size_t n, void*) {
  return allocate(n, false);
}

void mem_free(void* p, void*) {
  release(p);
}

void* mem_calloc(std::size_t count, std::size_t size, void*) {
  if (size != 0 && count > SIZE_MAX / 2 / size) return nullptr;
  return allocate(count * size, true);
}

void* mem_realloc(void* p, std::size_t n, void*) {
  if (p == nullptr) return allocate(n, false);
  Header* h = header(p);
  if (n > SIZE_MAX / 2) return nullptr;
  if (h->pages == 0 && !paged(n) && class_for(n) == classes) {
    auto* moved = static_cast<Header*>(std::realloc(h, n + sizeof(Header)));
    if (moved == nullptr) return nullptr;
    moved->size = n;
    return moved + 1;
  }
  const bool same_piece =
      h->pages >= piece_tag && n + sizeof(Header) <= piece_size(h->pages - piece_tag);
  const bool same_slot =
      h->pages != 0 && h->pages < piece_tag && paged(n) && pages_for(n) == h->pages;
  if (same_piece || same_slot) {
    h->size = n;
    return p;
  }
  void* q = allocate(n, false);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(h->size, n));
  release(p);
  return q;
}

const ngtcp2_mem mem{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

}  // namespace

const ngtcp2_mem* quic_mem() {
  return &mem;
}

std::size_t quic_mem_mapped_pages() {
  return pool().mapped_pages();
}

std::size_t quic_mem_resident_pages() {
  return pool().resident_pages();
}

}  // namespace lumora::p2p::detail
