// startup_probe IDLE_S PROGRAM ARGS...: starts PROGRAM, prints the milliseconds from exec to
// the first map of its main window (mapped only once its page has loaded), then, IDLE_S
// seconds later, the PSS in KiB of the program and all its descendants.
#include <X11/Xlib.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

static std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* d = opendir("/proc");
  while (auto* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(d);
  return out;
}

static long pss_kb(int root) {
  auto tree = parents();
  std::set<int> mine{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : tree) {
      if (mine.count(ppid) && !mine.count(pid)) grew = mine.insert(pid).second;
    }
  }
  long total = 0;
  for (int pid : mine) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Pss:", 0) == 0) total += atol(line.c_str() + 4);
    }
  }
  return total;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int idle = atoi(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  auto t0 = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  double ms = -1;
  auto limit = t0 + std::chrono::seconds(60);
  while (ms < 0 && std::chrono::steady_clock::now() < limit) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != MapNotify) continue;
    XWindowAttributes a;
    // The tray's fallback icon maps too; the main window is the big one.
    if (XGetWindowAttributes(d, e.xmap.window, &a) && a.width > 100) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  long pss = pss_kb(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  printf("%.1f %ld\n", ms, pss);
  return ms < 0 ? 1 : 0;
}
