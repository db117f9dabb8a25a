// The allocator the QUIC connections give ngtcp2.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace lumora::p2p::detail {

// ngtcp2 takes a connection's tables and object pools in blocks of several KiB, of which
// an idle connection touches a few hundred bytes at the start. malloc hands such blocks
// out of memory that earlier ones have dirtied, so all of every block stays resident.
// Here blocks from `page_block` bytes up get slots of whole pages, reused only for blocks
// of their size (which ngtcp2 uses alike), and pages never touched never become resident.
// A block starts some way into its slot's first page; the part before it holds small
// blocks, which so share the pages the large blocks' heads keep resident anyway.
// Thread-safe: a connection may be deleted on any thread.
const ngtcp2_mem* quic_mem();

inline constexpr std::size_t page_block = 4096;

// Pages the allocator holds, in use or kept for reuse.
std::size_t quic_mem_mapped_pages();
// Of those, the pages in memory (for measurements: it asks the kernel about every page).
std::size_t quic_mem_resident_pages();

}  // namespace lumora::p2p::detail
