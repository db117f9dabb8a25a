#include <cstdio>
#include <cstdlib>

#include "app.hpp"

int main() {
  int code = lumora::desktop::run();
  // The runtime's threads and the web processes end with the process; nothing is left to save.
  std::fflush(nullptr);
  std::_Exit(code);
}
