// A window-shell program that is updated while it runs: on its first run it renames a new
// build over its own file, as an installed update does, and asks the shell to restart; on the
// second it quits. Each run appends a line to the marker file.
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/shell.hpp"
#include "shell/update.hpp"

// restart_probe MARKER NEW-BUILD
int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::filesystem::path marker = argv[1];
  const bool first = !std::filesystem::exists(marker);
  {
    std::ofstream out(marker, std::ios::app);
    out << fmt::format("{} pid={} {} {}\n", first ? "first" : "again", ::getpid(), argv[1],
                       argv[2]);
  }
  namespace shell = lumora::shell;
  shell::Builder b;
  b.setup([first, build = std::string(argv[2])](shell::App& app) {
    if (!first) {
      app.exit(0);
      return;
    }
    const auto self = shell::update::started_as().program;
    const auto temp = self.parent_path() / ".probe.new";
    std::filesystem::copy_file(build, temp);
    std::filesystem::permissions(temp, std::filesystem::perms(0755));
    std::filesystem::rename(temp, self);
    app.restart();
  });
  shell::Config config;
  config.product = "restart probe";
  config.identifier = "restart-probe";
  try {
    auto app = b.build(config);
    return app.run();
  } catch (const std::exception& e) {
    std::ofstream(marker, std::ios::app) << "failed: " << e.what() << '\n';
    return 3;
  }
}
