/*
 * Runs the child processes of the end-to-end tests, waits until they answer, and turns a story's
 * failed steps into test failures with logs and screenshots. Process forks and reaps one child;
 * Services and Program own theirs and poll with eventually() until a port, a driver session or a
 * page responds. Program and Steps keep references to Services, so it must outlive them. Ports and
 * folders are reused across restarts, so the old process has to be stopped or killed before the
 * next start. Errors travel as exceptions up to Steps::step, which reports them through
 * GoogleTest.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/testing/testing.hpp"

// POSIX defines this variable but leaves its declaration to the program; Process reads the
// inherited environment from it.
extern char** environ;

namespace lumora::e2e {

// The check runs before the clock is looked at, so it is tried at least once even with a zero
// limit. The limit is only tested between tries: a check that blocks can overrun it. The steady
// clock keeps the wait right when the system time is changed.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

// A completed TCP connect is the proof; no TLS handshake follows, so the service sees a connection
// that closes at once. On loopback a port without a listener refuses immediately, which keeps the
// polling quick.
bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Gives the command's exit status, for example 127 when the shell cannot find it, and -1 when the
// shell was ended by a signal or could not be started.
int shell(const std::string& command) {
  int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Collects standard output only and drops the exit status, so a failed command and one that found
// nothing both give an empty string.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Keeps the end of a log, where the cause of a failure usually stands: of 15000 bytes the last
// 12000 remain, with an ellipsis in front to show the cut.
std::string tail(const fs::path& file, std::size_t bytes = 12000) {
  auto text = read_text(file);
  if (text.size() > bytes) text = "…" + text.substr(text.size() - bytes);
  return text;
}

}  // namespace

// ---- Process ----

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 fs::path out, fs::path err) {
  // Starts from the inherited environment, so PATH or DISPLAY still reach the child, and then lets
  // the caller's values replace entries of the same name. The map leaves one entry per name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first equals sign, so a value may contain more of them: A=b=c gives the name A
    // and the value b=c.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
  // These arrays point into the strings of envs and argv, so both must be complete before data()
  // is taken: a later push_back could move the strings. They are built before the fork, which
  // leaves the child only plain system calls until execve.
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // O_APPEND puts each write at the end of the file, even with several writers. O_CLOEXEC closes
  // these descriptors at execve, while the copies made by dup2 stay open. When both paths are
  // equal one descriptor serves both streams, and the parent closes it once.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int e = out == err ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (o < 0 || e < 0) throw std::runtime_error("cannot open the log " + out.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so a kill reaches the web processes it started too.
    ::setpgid(0, 0);
    // Standard input reads as end of file, so the child cannot wait for the terminal of the test
    // run. execve does no PATH search, so argv[0] must be a path; if it fails, the child exits
    // with 127.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(o);
  if (e != o) ::close(e);
}

// A child not yet reaped is killed and waited for, so it does not outlive its owner.
Process::~Process() {
  if (pid_ > 0 && !status_) kill();
}

// Also reaps: the first call after the child's end collects its status, and later calls answer
// from status_, because a pid can be waited for only once. Exit code 3 is stored as 3, an end by
// SIGKILL as 128 + 9 = 137.
bool Process::alive() {
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Returns -1 when the child still runs at the limit. Stored statuses are never negative, so stop()
// can tell the two apart.
int Process::reap(std::chrono::milliseconds limit) {
  eventually([this] { return !alive(); }, limit);
  return status_.value_or(-1);
}

int Process::stop(std::chrono::milliseconds grace) {
  // No signal is sent once the child is reaped, since the system may have given its pid to another
  // process.
  if (!alive()) return *status_;
  ::kill(pid_, SIGTERM);
  // SIGTERM went to the child alone. After its clean end, SIGKILL to the negative pid sweeps up
  // what is left of its process group.
  if (reap(grace) >= 0) {
    ::kill(-pid_, SIGKILL);
    return *status_;
  }
  return kill();
}

int Process::kill() {
  // The group is signalled first, then the pid itself: just after the fork the child may not have
  // made its group yet, and the first signal would then reach nobody.
  if (!alive()) return *status_;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return reap(30s);
}

// ---- Services ----

Services::Services(fs::path dir)
    : dir_(std::move(dir)),
      cert_(dir_ / "cert.pem"),
      key_(dir_ / "key.pem"),
      relay_port_(core::testing::free_tcp_port()),
      directory_port_(core::testing::free_tcp_port()) {
  // Must come before the openssl command, whose key, certificate and error log all go into this
  // folder.
  fs::create_directories(dir_);
  // A certificate of this run for the loopback names, trusted by the programs of the test
  // alone (through LUMORA_TRUST).
  auto made = shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
      "-addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature "
      "-addext extendedKeyUsage=serverAuth -keyout " +
      quoted(key_.string()) + " -out " + quoted(cert_.string()) + " 2>" +
      quoted((dir_ / "openssl.log").string()));
  if (made != 0) throw std::runtime_error("openssl: " + read_text(dir_ / "openssl.log"));
  start_relay();
  start_directory();
}

Services::~Services() {
  stop_relay();
  stop_directory();
}

// Expects the previous relay to be stopped: the new process is started before the assignment
// releases the old one, and both would want the same port.
void Services::start_relay() {
  relay_ = std::make_unique<Process>(
      std::vector<std::string>{LUMORA_RELAY, "--listen", "127.0.0.1:" + std::to_string(relay_port_),
                               "--cert", cert_.string(), "--key", key_.string()},
      std::map<std::string, std::string>{}, dir_ / "relay.log", dir_ / "relay.log");
  // The wait also ends when the process dies, so a bad start does not cost the full 20 seconds.
  // The second alive() then separates a relay that listens from one that exited.
  if (!eventually([this] { return listening(relay_port_) || !relay_->alive(); }, 20s) ||
      !relay_->alive()) {
    throw std::runtime_error("the relay did not start: " + read_text(dir_ / "relay.log"));
  }
}

void Services::stop_relay() {
  if (relay_) relay_->stop();
  relay_.reset();
}

// The database file lies in the services' folder, so a directory started again opens the same one.
void Services::start_directory() {
  directory_ = std::make_unique<Process>(
      std::vector<std::string>{
          LUMORA_DIRECTORY, "--listen", "127.0.0.1:" + std::to_string(directory_port_), "--cert",
          cert_.string(), "--key", key_.string(), "--db", (dir_ / "directory.db").string()},
      std::map<std::string, std::string>{}, dir_ / "directory.log", dir_ / "directory.log");
  if (!eventually([this] { return listening(directory_port_) || !directory_->alive(); }, 20s) ||
      !directory_->alive()) {
    throw std::runtime_error("the directory did not start: " + read_text(dir_ / "directory.log"));
  }
}

void Services::stop_directory() {
  if (directory_) directory_->stop();
  directory_.reset();
}

std::string Services::logs() const {
  return "--- relay.log\n" + tail(dir_ / "relay.log", 4000) + "\n--- directory.log\n" +
         tail(dir_ / "directory.log", 4000) + "\n";
}

// ---- Program ----

Program::Program(std::string name, const fs::path& root, const Services& services)
    : name_(std::move(name)),
      root_(root / name_),
      services_(services),
      driver_port_(core::testing::free_tcp_port()),
      inspector_port_(core::testing::free_tcp_port()),
      driver_(driver_port_) {
  // Each folder is handed to the program through an environment variable in start(), which keeps
  // its files apart from the user's own and from other programs of the test.
  for (auto sub : {"data", "home/Downloads", "config", "share", "cache"}) {
    fs::create_directories(root_ / sub);
  }
  fs::permissions(data(), fs::perms::owner_all);
  // GLib looks up the download folder in this file under XDG_CONFIG_HOME, so it must be written
  // before the program starts.
  write_text(root_ / "config" / "user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
  // The instance of the test, as the local-instance script seeds a new data folder.
  write_text(data() / "registry.json", "{\n  \"relays\": [\"" + services.relay_url() +
                                           "\"],\n  \"webapp\": \"" + services.relay_url() +
                                           "\",\n  \"stun\": [],\n  \"shares\": [],\n"
                                           "  \"invites\": [],\n  \"families\": []\n}\n");
}

// Kills instead of stopping, so teardown waits for no grace period.
Program::~Program() {
  driver_.drop();
  if (program_) program_->kill();
  if (webdriver_) webdriver_->kill();
}

// The driver comes up first and is reused while it lives, as after stop(). It reaches the program
// through the inspector port: WebKit listens there because of WEBKIT_INSPECTOR_SERVER, and the
// driver's --target names the same address.
void Program::start() {
  if (!webdriver_ || !webdriver_->alive()) {
    webdriver_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--host=127.0.0.1",
                                 "--port=" + std::to_string(driver_port_),
                                 "--target=127.0.0.1:" + std::to_string(inspector_port_)},
        std::map<std::string, std::string>{}, root_ / "webdriver.log", root_ / "webdriver.log");
    if (!eventually([this] { return driver_.ready(); }, 20s)) {
      throw std::runtime_error("WebKitWebDriver did not start: " +
                               read_text(root_ / "webdriver.log"));
    }
  }
  std::map<std::string, std::string> env = {
      {"LUMORA_HOME", data().string()},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_DATA_HOME", (root_ / "share").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"LUMORA_DIRECTORY_URL", services_.directory_url()},
      {"LUMORA_TRUST", services_.cert().string()},
      {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector_port_)},
      {"LANGUAGE", "en"},
      {"LANG", "C.UTF-8"},
      {"NO_AT_BRIDGE", "1"},
  };
  {
    // The inner scope closes the stream, and so flushes the marker, before the child begins to
    // append to the same log.
    std::ofstream mark(log(), std::ios::app);
    mark << "=== start " << name_ << "\n";
  }
  program_ = std::make_unique<Process>(std::vector<std::string>{LUMORA_ZADUD, "--automation"}, env,
                                       log(), log());
  driver_.drop();
  std::string why;
  bool opened = eventually(
      [&] {
        // A dead program ends the wait early with true; the alive() test after the loop turns that
        // into the error. The last exception text is kept in why for the message.
        if (!program_->alive()) return true;
        try {
          driver_.open();
          return true;
        } catch (const std::exception& e) {
          why = e.what();
          return false;
        }
      },
      60s);
  if (!opened || !program_->alive()) {
    throw std::runtime_error(name_ + ": no WebDriver session on the window: " + why);
  }
  bool loaded = eventually(
      [&] {
        try {
          // The double negation makes the script return a boolean, as get<bool>() needs. An
          // exception here counts as not loaded yet and is tried again.
          return driver_.run("return !!document.querySelector('.badge.status');").get<bool>();
        } catch (const std::exception& e) {
          why = e.what();
          return false;
        }
      },
      60s);
  if (!loaded) throw std::runtime_error(name_ + ": the page did not come up: " + why);
}

void Program::kill() {
  driver_.drop();
  if (program_) program_->kill();
  // The driver still holds the dead window's session; the next start gets a driver of its own.
  if (webdriver_) webdriver_->kill();
  // With webdriver_ empty, start() launches a new driver, on the new port that driver_ is rebuilt
  // for. The inspector port stays the same.
  webdriver_.reset();
  driver_port_ = core::testing::free_tcp_port();
  driver_ = WebDriver(driver_port_);
}

// Closing the session comes first so that the window can end the program; a program still alive
// after that gets SIGTERM from Process::stop. The driver process keeps running for the next start.
void Program::stop() {
  driver_.close();
  if (program_) program_->stop();
}

unsigned long Program::window() {
  if (!program_) return 0;
  // The anchored title leaves out windows with other titles, such as a dialog. xdotool prints one
  // id per line and stoul stops at the first line break, so the first match is used.
  auto ids = capture("xdotool search --all --onlyvisible --pid " + std::to_string(program_->pid()) +
                     " --name '^Lumora Zadud$' 2>/dev/null");
  return ids.empty() ? 0 : std::stoul(ids);
}

void Program::focus() {
  auto id = window();
  if (id == 0 || shell("xdotool windowfocus --sync " + std::to_string(id)) != 0) {
    throw Failed(name_ + ": its window cannot take the focus");
  }
}

void Program::screenshot(const fs::path& file) {
  // Returns without writing a file when there is nothing to look at, which is why Steps::step
  // tests that the file exists.
  if (!running() || !driver_.has_session()) return;
  try {
    driver_.screenshot(file);
  } catch (const std::exception&) {
    // A window that cannot be looked at now is not the step's fault.
  }
}

std::string Program::logs() const {
  return "--- " + name_ + " program.log\n" + tail(root_ / "program.log") + "\n";
}

// ---- Steps ----

Steps::Steps(fs::path shots, std::vector<Program*> programs, const Services& services)
    : shots_(std::move(shots)), programs_(std::move(programs)), services_(services) {
  fs::create_directories(shots_);
}

bool Steps::step(const std::string& name, const std::function<void()>& body) {
  ++count_;
  char label[16];
  std::snprintf(label, sizeof label, "%02d", count_);
  std::string failure;
  // HasFailure() stays true for the rest of the test once something failed. Remembering it keeps
  // an old failure from being blamed on this step.
  bool before = ::testing::Test::HasFailure();
  try {
    body();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Cleared after the body ran, so the list holds the files of the latest step only.
  last_.clear();
  std::string slug;
  // Makes the name fit for a file: step 3, "send a file", gives 03-send-a-file- and then the
  // program's name. The cast is needed because isalnum is undefined for negative char values.
  for (char c : name) slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  for (auto* p : programs_) {
    auto file = shots_ / (std::string(label) + "-" + slug + "-" + p->name() + ".png");
    p->screenshot(file);
    if (fs::exists(file)) last_.push_back(file);
  }
  bool failed = !failure.empty() || (!before && ::testing::Test::HasFailure());
  if (!failed) {
    std::printf("[ step %s ] %s\n", label, name.c_str());
    std::fflush(stdout);
    return true;
  }
  // The whole screen too: a dialog of the program is not in its page's screenshot.
  auto screen = shots_ / (std::string(label) + "-" + slug + "-screen.png");
  if (shell("/usr/bin/import -window root " + quoted(screen.string()) + " 2>/dev/null") == 0) {
    last_.push_back(screen);
  }
  std::string logs;
  for (auto* p : programs_) logs += p->logs();
  // ADD_FAILURE records the failure without leaving the function, so the caller learns of it from
  // the returned false and decides whether to go on.
  ADD_FAILURE() << "step \"" << name << "\" failed" << (failure.empty() ? "" : ": " + failure)
                << "\nlast screenshots:\n"
                << last_shots() << logs << services_.logs();
  return false;
}

std::string Steps::last_shots() const {
  std::string out;
  for (auto& f : last_) out += "  " + f.string() + "\n";
  return out;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw Failed(what);
}

void pick_folder(Program& program, const fs::path& folder) {
  // The dialog is the program's second visible window; with no window manager it takes the
  // keyboard only when given the focus.
  std::string dialog;
  bool shown = eventually(
      [&] {
        // The pattern "." matches any window with a non-empty title, so the list holds the main
        // window as well as the dialog.
        std::istringstream ids(capture("xdotool search --all --onlyvisible --pid " +
                                       std::to_string(program.pid()) + " --name . 2>/dev/null"));
        auto main = program.window();
        for (std::string id; ids >> id;) {
          // Compared as numbers and found by elimination: an id that is not the main window's is
          // taken for the dialog, and the last such id wins.
          if (std::stoul(id) != main) dialog = id;
        }
        return !dialog.empty();
      },
      20s);
  check(shown, "the folder dialog did not open");
  // The dialog opens on its recent files, where a typed location does nothing: go home first
  // (alt+Home). The location entry completes a folder's only subfolder inline; Delete drops
  // that completion before Return chooses the folder typed.
  auto keys = "xdotool windowfocus --sync " + dialog +
              " && sleep 0.2 && xdotool key alt+Home && sleep 0.4 && xdotool key ctrl+l" +
              " && sleep 0.2 && xdotool type --delay 5 " + quoted(folder.string() + "/") +
              " && sleep 0.4 && xdotool key Delete && sleep 0.1 && xdotool key Return";
  // The commands are joined with &&, so the first one that fails ends the chain and its status
  // shows here.
  check(shell(keys) == 0, "xdotool could not answer the folder dialog");
  // Searches again on each call; the dialog counts as closed once its id is gone from the list of
  // visible windows.
  auto open = [&] {
    return capture("xdotool search --all --onlyvisible --pid " + std::to_string(program.pid()) +
                   " --name . 2>/dev/null")
               .find(dialog) != std::string::npos;
  };
  // The result of the wait is not used; the check below asks once more and reports a dialog that
  // is still there.
  eventually([&] { return !open(); }, 10s);
  check(!open(), "the folder dialog stayed open");
}

}  // namespace lumora::e2e
