// Shared check of the message fuzz targets: input either decodes or fails with "invalid
// message"; what decodes encodes back, in shortest form, to a value that decodes equal.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/error.hpp"
#include "proto.hpp"

namespace lumora::proto::fuzz {

template <class T, class Show>
int check(const std::uint8_t* data, std::size_t size, Show show) {
  std::span<const std::uint8_t> input(data, size);
  T value;
  try {
    value = from_bytes<T>(input);
  } catch (const core::Error& e) {
    if (std::strcmp(e.what(), "invalid message") != 0 || e.messages().size() != 2) std::abort();
    return 0;
  }
  core::Bytes again = to_bytes(value);
  if (again.size() > size) std::abort();
  if (!(from_bytes<T>(again) == value)) std::abort();
  show(value);
  return 0;
}

}  // namespace lumora::proto::fuzz
