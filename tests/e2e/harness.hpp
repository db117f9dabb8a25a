// What the end-to-end tests run on one machine: a relay and a directory service on loopback
// with a certificate of the test, and the real program (each with its own data, home and
// download folders) driven through its window by WebDriver. Every piece can be killed and
// started again on the same state, for the runs with faults.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "webdriver.hpp"

namespace lumora::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `check` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);
// Empty for a file that is not there (yet): logs are read on failure paths, whatever
// started by then.
std::string read_text(const fs::path& file);
void write_text(const fs::path& file, const std::string& text);

// A child process whose standard output and error are appended to files, so a restart adds
// to the same log.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path out,
          fs::path err);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool alive();
  // SIGTERM, then SIGKILL after `grace`; returns the exit status (128 + signal if killed).
  int stop(std::chrono::milliseconds grace = 10s);
  int kill();

 private:
  int reap(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The relay and the directory service, each on a fixed loopback port for the whole run.
class Services {
 public:
  explicit Services(fs::path dir);
  ~Services();

  std::string relay_url() const { return url(relay_port_); }
  std::string directory_url() const { return url(directory_port_); }
  const fs::path& cert() const { return cert_; }
  const fs::path& dir() const { return dir_; }

  void start_relay();
  void stop_relay();
  // Stopped and started on the same port, as an operator restarting it would.
  void restart_relay() {
    stop_relay();
    start_relay();
  }
  void start_directory();
  void stop_directory();
  std::string logs() const;

 private:
  static std::string url(int port) { return "https://127.0.0.1:" + std::to_string(port); }
  fs::path dir_, cert_, key_;
  int relay_port_, directory_port_;
  std::unique_ptr<Process> relay_, directory_;
};

// One installed program: its folders, its process, and the WebDriver session on its window.
class Program {
 public:
  Program(std::string name, const fs::path& root, const Services& services);
  ~Program();

  const std::string& name() const { return name_; }
  fs::path data() const { return root_ / "data"; }
  fs::path home() const { return root_ / "home"; }
  fs::path downloads() const { return root_ / "home" / "Downloads"; }
  fs::path log() const { return root_ / "program.log"; }
  pid_t pid() const { return program_ ? program_->pid() : -1; }
  bool running() { return program_ && program_->alive(); }

  // Starts the program on its folders and opens a WebDriver session on its window once its
  // page has loaded.
  void start();
  // SIGKILL, as a crash or a power cut would end it; the data folder stays as it was.
  void kill();
  // A clean end: the session closes the window, which ends the program.
  void stop();

  WebDriver& page() { return driver_; }
  // The X window of the program, or 0.
  unsigned long window();
  void screenshot(const fs::path& file);
  // Gives the window the keyboard, as a person's click on it would; the other loses it.
  void focus();
  std::string logs() const;

 private:
  std::string name_;
  fs::path root_;
  const Services& services_;
  int driver_port_, inspector_port_;
  std::unique_ptr<Process> webdriver_, program_;
  WebDriver driver_;
};

// The steps of a story: each named, with a screenshot of every window after it, and on a
// failure the step's name, every log and the last screenshots.
class Steps {
 public:
  Steps(fs::path shots, std::vector<Program*> programs, const Services& services);
  // Runs `body`; an exception or a failed expectation inside it fails the test with the
  // step's context. Returns whether the step held.
  bool step(const std::string& name, const std::function<void()>& body);
  std::string last_shots() const;

 private:
  fs::path shots_;
  std::vector<Program*> programs_;
  const Services& services_;
  int count_ = 0;
  std::vector<fs::path> last_;
};

// A step that does not hold: thrown by the story's checks.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws Failed with `what` unless `ok`.
void check(bool ok, const std::string& what);

// The GTK folder dialog of `program`'s window, answered with `folder` through real input.
void pick_folder(Program& program, const fs::path& folder);

}  // namespace lumora::e2e
