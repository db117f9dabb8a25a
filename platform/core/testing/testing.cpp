/*
 * Wraps system calls, file streams and the b3sum command for tests. Failed calls mostly surface as
 * exceptions, with errno kept where the system sets it, while the temporary folder's destructor
 * works through error codes.
 */
#include "core/testing/testing.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/error.hpp"

namespace lumora::core::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "lumora-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp overwrites the six X in place, so tmpl must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take permissions away to inject failures; give them back so removal works.
  ::chmod(path_.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is restored before the iterator steps into the folder, so even one of mode 0000 can
    // be entered. Links are skipped because chmod would follow them to a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string error_chain(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return core::chain(e);
  }
  // Reached only when fn returns; an exception not derived from std::exception passes through to
  // the caller.
  return "no error";
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare name such as "a.txt" has no parent to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open ends here too, since writing to an unopened stream sets its failure state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string b3sum(const std::filesystem::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen");
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  }
  // The mask drops the file type but keeps the set-ID and sticky bits: 0100644 gives 0644.
  return st.st_mode & 07777;
}

int free_tcp_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Zeroed, so the port is 0 and bind lets the kernel choose one, which getsockname writes back
  // into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(s);
  if (!ok) throw std::system_error(err, std::generic_category(), "no free port");
  return ntohs(a.sin_port);
}

}  // namespace lumora::core::testing
