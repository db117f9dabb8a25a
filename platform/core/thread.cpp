#include "core/thread.hpp"

#include <pthread.h>

namespace lumora::core {

void name_this_thread(std::string_view name) {
  // 16 bytes with the terminator; a longer name is refused with ERANGE, not cut.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string this_thread_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace lumora::core
