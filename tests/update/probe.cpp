// A small program that updates itself: it writes a line to a marker file at start, asks the
// update server for a newer build and, when one is installed, starts again by exec. Built
// twice, as an old and a new version.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/update.hpp"

namespace {

std::string marker_path;

void mark(const std::string& line) {
  std::ofstream out(marker_path, std::ios::app);
  out << line << '\n';
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// probe MARKER ENDPOINT PUBKEY-FILE CERTIFICATE-FILE
int main(int argc, char** argv) {
  if (argc != 5) return 64;
  marker_path = argv[1];
  std::string args;
  for (int i = 1; i < argc; ++i) args += fmt::format(" {}", argv[i]);
  mark(fmt::format("{} pid={}{}", PROBE_VERSION, ::getpid(), args));
  if (std::string_view(PROBE_VERSION) != "1.1.13") return 0;

  namespace update = lumora::shell::update;
  update::Config c;
  c.endpoint = argv[2];
  c.pubkey = slurp(argv[3]);
  c.trusted_pem = {slurp(argv[4])};
  update::Updater updater(c, PROBE_VERSION);
  try {
    auto found = updater.check();
    if (!found) {
      mark("no update");
      return 0;
    }
    updater.download_and_install(*found);
  } catch (const std::exception& e) {
    mark(fmt::format("refused: {}", e.what()));
    mark("still running");
    return 0;
  }
  mark("installed, restarting");
  auto why = update::exec_again();
  mark(fmt::format("exec failed: {}", why));
  return 2;
}
