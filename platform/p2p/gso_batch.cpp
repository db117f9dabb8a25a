#include "p2p/gso_batch.hpp"

#include <cstring>

namespace lumora::p2p::detail {

bool joins_batch(std::size_t count, std::size_t total, std::size_t segment, bool same_path,
                 std::size_t len) {
  if (count == 0) return true;
  // A shorter packet already ended the batch; a larger one would be cut by the kernel.
  return same_path && len <= segment && total % segment == 0;
}

std::uint8_t* GsoBatch::tail() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
  return buf_.get() + size_;
}

bool GsoBatch::append(std::size_t len, const NetPath& path) {
  if (!joins_batch(count_, size_, segment_, count_ == 0 || path == path_, len)) return false;
  if (count_ == 0) {
    segment_ = len;
    path_ = path;
  }
  size_ += len;
  ++count_;
  return true;
}

void GsoBatch::restart(std::size_t len, const NetPath& path) {
  // The packet sits right behind the batch that was just sent.
  std::memmove(buf_.get(), buf_.get() + size_, len);
  size_ = len;
  segment_ = len;
  count_ = 1;
  path_ = path;
}

void GsoBatch::release() {
  if (count_ == 0) buf_.reset();
}

}  // namespace lumora::p2p::detail
