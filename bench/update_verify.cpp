// Verifies a minisign signature of a file with the self-update's own check, as the update
// does after its download: the file read through a descriptor, the signature and key from
// their files. Exits 0 only when the signature holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error.hpp"
#include "shell/update.hpp"

namespace {
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_update_verify FILE SIGNATURE-FILE PUBLIC-KEY-FILE\n");
    return 2;
  }
  namespace update = lumora::shell::update;
  try {
    auto key = update::PublicKey::parse(slurp(argv[3]));
    auto sig = update::Signature::parse(slurp(argv[2]));
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[1]);
      return 1;
    }
    update::verify_fd(fd, sig, key);
    ::close(fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", lumora::core::chain(e).c_str());
    return 1;
  }
  return 0;
}
