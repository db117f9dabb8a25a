// One start of the program's window on a page read from a folder, against stand-in commands:
// prints the time from exec (BENCH_T0_US, microseconds since the epoch) until the page has
// painted what WAIT selects, then, when POLLS > 0, the script time of each snapshot poll on the
// personal tab and on the family tab.
//   bench_ui DIST SNAPSHOT.json WAIT POLLS
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "app.hpp"
#include "core/runtime.hpp"

namespace {

using namespace lumora;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Run {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<shell::Json> report;
  std::int64_t reported_us = 0;
};

std::string probe(const std::string& wait, int polls) {
  return R"JS(
(async () => {
  const started = performance.now();
  // Both pages are timed to the same event: the first frame painted once what WAIT selects
  // is in the document. Watching the document rather than polling each frame keeps the
  // moment it appears from being rounded up to a frame on one side only.
  const until = f => new Promise(ok => {
    if (f()) return ok();
    const seen = new MutationObserver(() => { if (f()) { seen.disconnect(); ok(); } });
    seen.observe(document, {subtree: true, childList: true, attributes: true});
  });
  // A task queued from an animation frame runs after that frame is painted.
  const painted = () => new Promise(ok => requestAnimationFrame(() => setTimeout(ok, 0)));
  await until(() => document.querySelector()JS" +
         shell::Json(wait).dump() + R"JS());
  const present = performance.now();
  // Whether the frame could be painted in the page's own typeface.
  const faces = () => [...document.fonts].filter(f => f.status === 'loaded').length;
  const facesPresent = faces();
  await painted();
  const nav = performance.getEntriesByType('navigation')[0];
  const timing = {started, present, shown: performance.now(), dom: nav.domContentLoadedEventEnd,
    load: nav.loadEventStart, paint: performance.getEntriesByType('paint').map(p => [p.name, p.startTime]),
    faces: [facesPresent, faces()]};
  await lumora.invoke('report', {phase: 'first', timing});
  const polls = )JS" +
         std::to_string(polls) + R"JS(;
  if (polls === 0) return;
  const measure = n => new Promise(ok => {
    const times = [];
    const onReply = () => {
      const t0 = performance.now();
      setTimeout(() => {
        times.push(performance.now() - t0);
        if (times.length === n) { window.removeEventListener('lumora:reply', onReply, true); ok(times); }
      }, 0);
    };
    // Capturing on the window runs before the bridge's own listener on the document.
    window.addEventListener('lumora:reply', onReply, true);
  });
  const personal = await measure(polls);
  document.querySelector('#tab-family').click();
  await until(() => document.querySelector('.members'));
  const family = await measure(polls);
  await lumora.invoke('report', {phase: 'polls', personal, family});
})();
)JS";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: bench_ui DIST SNAPSHOT.json WAIT POLLS\n";
    return 2;
  }
  std::filesystem::path dist = argv[1];
  auto snapshot = shell::Json::parse(read_file(argv[2]));
  std::string wait = argv[3];
  int polls = std::atoi(argv[4]);
  const char* t0 = std::getenv("BENCH_T0_US");

  std::map<std::string, std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (e.is_regular_file())
      files["/" + e.path().lexically_relative(dist).string()] = read_file(e.path());
  }
  auto data = std::filesystem::temp_directory_path() / ("bench-ui-" + std::to_string(::getpid()));

  core::Runtime runtime(2);
  auto cfg = desktop::shell_config(data);
  cfg.assets = [&files](std::string_view path) -> std::optional<std::span<const std::byte>> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(it->second.data()),
                                      it->second.size());
  };
  Run first, last;
  std::atomic<std::int64_t> finished_us{0};
  shell::Commands c;
  c.sync("snapshot", [&snapshot](shell::App&, const shell::Json&) { return snapshot; });
  c.sync("set_lang", [](shell::App&, const shell::Json&) { return shell::Json(); });
  c.sync("report", [&](shell::App&, const shell::Json& args) {
    auto& run = args.at("phase") == "first" ? first : last;
    std::lock_guard lock(run.mu);
    run.reported_us = now_us();
    run.report = args;
    run.cv.notify_all();
    return shell::Json();
  });
  std::atomic<bool> probed{false};
  shell::Builder b;
  b.runtime(runtime.executor())
      .on_page_load([&](shell::Window& w, shell::PageLoad load) {
        desktop::on_page_load(w, load);
        if (load == shell::PageLoad::finished && !probed.exchange(true)) {
          // The window is shown now: what follows is the first frame's own cost.
          finished_us = now_us();
          w.eval(probe(wait, polls));
        }
      })
      .invoke_handler(std::move(c));
  auto app = b.build(cfg);
  int status = 0;
  std::thread driver([&] {
    auto await = [](Run& run, std::chrono::seconds limit) {
      std::unique_lock lock(run.mu);
      return run.cv.wait_for(lock, limit, [&] { return run.report.has_value(); });
    };
    if (!await(first, std::chrono::seconds(60))) {
      std::cerr << "bench_ui: the page never showed " << wait << "\n";
      status = 1;
    } else {
      if (t0) {
        std::cout << "first_ms=" << (first.reported_us - std::atoll(t0)) / 1000.0 << "\n";
        std::cout << "shown_ms=" << (finished_us - std::atoll(t0)) / 1000.0 << "\n";
      }
      // Where the page's time went, for reading by hand: its clock starts at navigation.
      std::cerr << "timing " << first.report->at("timing").dump() << "\n";
      if (polls > 0 && await(last, std::chrono::seconds(polls * 2 * 4 + 30))) {
        for (auto tab : {"personal", "family"}) {
          std::cout << tab << "_ms=";
          for (auto& v : last.report->at(tab)) std::cout << v.get<double>() << " ";
          std::cout << "\n";
        }
      }
    }
    app.exit(status);
  });
  app.run();
  driver.join();
  std::filesystem::remove_all(data);
  return status;
}
