// Names for the program's threads, so that `top -H` and a debugger say whose each one is.
#pragma once

#include <string>
#include <string_view>

namespace lumora::core {

// Names the calling thread; Linux keeps the first 15 bytes.
void name_this_thread(std::string_view name);
// The calling thread's name.
std::string this_thread_name();

// Runs `start` with the calling thread named `name` for the time being: a thread takes the
// name of the thread that creates it, so this names the threads of a pool that a library
// starts inside its constructor.
template <class F>
decltype(auto) start_named(std::string_view name, F&& start) {
  struct Restore {
    std::string old = this_thread_name();
    ~Restore() { name_this_thread(old); }
  } restore;
  name_this_thread(name);
  return start();
}

}  // namespace lumora::core
