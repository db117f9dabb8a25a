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

// In front of every block: the size asked for, and its pages (0: from malloc). 16 bytes
// keep the block aligned as malloc's are.
struct alignas(16) Header {
  std::size_t size;
  std::size_t pages;
};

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

// Blocks of up to this many pages come from the page pool; larger ones from malloc.
constexpr std::size_t max_pages = 16;
// Pages are mapped this many at a time.
constexpr std::size_t slab_pages = 512;
// Beyond this many free pages, a freed block's pages go back to the kernel (it keeps its
// address and is reused all the same).
constexpr std::size_t max_free_resident_pages = 2048;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

class PagePool {
 public:
  void* take(std::size_t pages) {
    std::lock_guard lock(mu_);
    auto& list = free_[pages];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      free_pages_ -= pages;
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
        free_[n].push_back(slab_next_);
        free_pages_ += n;
        slab_next_ += n * page_size();
        slab_left_ -= n;
      }
      slab_next_ = static_cast<std::uint8_t*>(slab);
      slab_left_ = slab_pages;
      mapped_pages_ += slab_pages;
    }
    void* p = slab_next_;
    slab_next_ += pages * page_size();
    slab_left_ -= pages;
    return p;
  }

  void give(void* p, std::size_t pages) {
    std::unique_lock lock(mu_);
    bool drop = free_pages_ + pages > max_free_resident_pages;
    lock.unlock();
    if (drop) madvise(p, pages * page_size(), MADV_DONTNEED);
    lock.lock();
    free_[pages].push_back(p);
    free_pages_ += pages;
  }

  std::size_t mapped_pages() {
    std::lock_guard lock(mu_);
    return mapped_pages_;
  }

 private:
  std::mutex mu_;
  std::array<std::vector<void*>, max_pages + 1> free_;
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
  return (n + sizeof(Header) + page_size() - 1) / page_size();
}

bool paged(std::size_t n) {
  return use_pages && n >= page_block && pages_for(n) <= max_pages;
}

void* allocate(std::size_t n, bool zero) {
  if (n > SIZE_MAX / 2) return nullptr;
  Header* h = nullptr;
  // Zeroed blocks are written all over anyway: malloc serves them.
  if (!zero && paged(n)) {
    std::size_t pages = pages_for(n);
    h = static_cast<Header*>(pool().take(pages));
    if (h == nullptr) return nullptr;
    h->pages = pages;
  } else {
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
  if (h->pages != 0) {
    pool().give(h, h->pages);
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
  if (h->pages == 0 && !paged(n)) {
    if (n > SIZE_MAX / 2) return nullptr;
    auto* moved = static_cast<Header*>(std::realloc(h, n + sizeof(Header)));
    if (moved == nullptr) return nullptr;
    moved->size = n;
    return moved + 1;
  }
  if (h->pages != 0 && pages_for(n) == h->pages) {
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

}  // namespace lumora::p2p::detail
