// The guest protocol under load, host and guests in separate processes:
//   host DIR                                    serves DIR as a share until stdin ends
//   read PORT NODE INVITE SECRET PATH [OUT]     one guest reads one whole file (into OUT,
//                                               written and synced, when given)
//   many PORT NODE INVITE SECRET GUESTS SECONDS guests list and read small files at once
// The host prints "PORT NODE INVITE SECRET" (hex) when it listens and, when done,
// "host cpu=S rss_kb=K maxrss_kb=M". Clients print "key=value" figures on one line; `many`
// prints "connected" on stderr once its guests are in. Both sides use loopback, or the IPv4
// addresses BENCH_BIND (this side) and BENCH_PEER (the host, for a guest) when set. The
// runtime has LUMORA_BENCH_THREADS threads, and `many` LUMORA_BENCH_CLIENT_THREADS when set.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_host.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "guest.hpp"
#include "process.hpp"

using namespace lumora;
using bench::cpu_seconds;
using bench::maxrss_kb;
using bench::rss_kb;
using Clock = std::chrono::steady_clock;
using proto::Request;
using proto::Response;

namespace {

// Measures guest traffic between processes: main picks a mode from the arguments and hands the
// rest to one function. The host publishes a folder in a temporary registry, creates an invite,
// starts serving and then prints the four values that a guest process takes as its first
// arguments. Both guest modes turn those values into a Target, bind an endpoint and go through
// welcome, which completes its Hello before any other request is sent. The main thread waits for
// single coroutines through run, while the guest_loop coroutines go side by side on the runtime.
template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task));
}

// The runtime's threads: LUMORA_BENCH_THREADS, else the program's default.
unsigned threads() {
  const char* t = std::getenv("LUMORA_BENCH_THREADS");
  return t ? static_cast<unsigned>(std::atoi(t)) : 0;
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

p2p::Builder builder() {
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4(env_or("BENCH_BIND", "127.0.0.1")), 0});
  if (std::getenv("BENCH_BIND") == nullptr) b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  return b;
}

int serve_host(const char* dir) {
  core::Runtime rt(threads());
  // mkdtemp writes the final name into this array, so it must be writable; the same array then
  // names the home and the folder removed at the end.
  char tmpl[] = "/tmp/lumora-bench-home-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  auto home = registry::Home::open(tmpl);
  auto ep = run(rt.executor(), builder().bind(rt.executor()));
  p2p::NodeId node = ep->node_id();
  auto invite = home.update([&](registry::Registry& r) {
    auto id = r.add_zadud(dir, "Bench").id;
    return r.create_invite(node, id, "bench", true, std::nullopt);
  });
  // Serving starts before the line is printed, since a guest may dial as soon as it has read the
  // port.
  auto served = bench::serve_guests(rt.executor(), home, ep);
  std::printf("%u %s %s %s\n", ep->local_endpoints().front().port(),
              ep->node_id().to_string().c_str(), core::hex(invite.ticket.invite).c_str(),
              core::hex(invite.ticket.secret).c_str());
  // Into a pipe stdout is block buffered, so without the flush the reader would wait for a line
  // that is still in the buffer.
  std::fflush(stdout);
  // Sample the memory while the guests are connected: every 100 ms, keep the largest.
  std::atomic<bool> done{false};
  std::atomic<long> peak_rss{0};
  std::thread sampler([&] {
    while (!done) {
      // The sampler is the only writer, so the separate load and store lose no update.
      peak_rss = std::max(peak_rss.load(), rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Must precede the join, or the sampler would loop on; it notices the flag after at most one
  // sleep of about 100 ms.
  done = true;
  sampler.join();
  // The endpoint's counters are taken before the shutdown, but cpu_seconds is read in the printf
  // after it, so the CPU figure includes the shutdown.
  auto stats = run(rt.executor(), ep->stats());
  run(rt.executor(), served.router->shutdown());
  std::printf(
      "host cpu=%.3f rss_kb=%ld maxrss_kb=%ld files=%llu bytes=%llu datagrams_sent=%llu "
      "send_calls=%llu datagrams_received=%llu receive_wakeups=%llu\n",
      cpu_seconds(), peak_rss.load(), maxrss_kb(),
      static_cast<unsigned long long>(served.activity->files.load()),
      static_cast<unsigned long long>(served.activity->bytes.load()),
      static_cast<unsigned long long>(stats.datagrams_sent),
      static_cast<unsigned long long>(stats.send_calls),
      static_cast<unsigned long long>(stats.datagrams_received),
      static_cast<unsigned long long>(stats.receive_wakeups));
  std::filesystem::remove_all(tmpl);
  return 0;
}

struct Target {
  p2p::Addr addr;
  proto::Bytes8 invite{};
  proto::Bytes32 secret{};
};

// Expects argv to start at PORT: main has already skipped the program name and the mode. 16 hex
// digits of INVITE fill 8 bytes and 64 of SECRET fill 32.
Target target(char** argv) {
  Target t;
  t.addr.node = p2p::NodeId::parse(argv[1]);
  t.addr.direct.emplace_back(asio::ip::make_address_v4(env_or("BENCH_PEER", "127.0.0.1")),
                             static_cast<std::uint16_t>(std::stoi(argv[0])));
  auto id = core::unhex(argv[2]);
  auto secret = core::unhex(argv[3]);
  std::copy(id->begin(), id->end(), t.invite.begin());
  std::copy(secret->begin(), secret->end(), t.secret.begin());
  return t;
}

struct NullSink : guest::Sink {
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    bytes += d.size();
    co_return;
  }
  core::Task<void> flush() override { co_return; }
  std::uint64_t bytes = 0;
};

// Writes what arrives to a file and syncs it at the end, as a fetch into the blob store does.
struct FileSink : guest::Sink {
  explicit FileSink(const char* path)
      : fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd < 0) throw core::from_errno(errno, std::string("cannot create ") + path);
  }
  ~FileSink() override { ::close(fd); }
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    while (!d.empty()) {
      auto n = ::write(fd, d.data(), d.size());
      if (n < 0) throw core::from_errno(errno, "write");
      // write may accept only a part: if it takes 40,000 of 65,536 bytes, the next pass starts at
      // the remaining 25,536.
      d = d.subspan(static_cast<std::size_t>(n));
    }
    co_return;
  }
  core::Task<void> flush() override {
    if (::fsync(fd) != 0) throw core::from_errno(errno, "fsync");
    co_return;
  }
  int fd;
};

core::Task<std::shared_ptr<guest::Guest>> welcome(std::shared_ptr<p2p::Endpoint> ep, Target t) {
  auto g = co_await guest::Guest::connect(ep, t.addr, std::string(guest::zadud_alpn));
  Request hello{Request::Hello{t.invite, t.secret}};
  co_await g->call(std::move(hello));
  co_return g;
}

int read_one(char** argv) {
  core::Runtime rt(threads());
  auto t = target(argv);
  std::string path = argv[4];
  auto ep = run(rt.executor(), builder().bind(rt.executor()));
  auto g = run(rt.executor(), welcome(ep, t));
  // The stat stays outside the timed part; its version goes into the read and its size decides the
  // exit status.
  auto entry = run(rt.executor(), g->stat(path));
  NullSink discard;
  std::optional<FileSink> file;
  // Without OUT, argc is 7 and argv[5] here is main's argv[7], the null pointer that ends the
  // list. emplace builds the sink in place, so no temporary copy closes the descriptor early.
  if (argv[5]) file.emplace(argv[5]);
  guest::Sink& sink = file ? static_cast<guest::Sink&>(*file) : discard;
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  auto n = run(rt.executor(), g->read(path, 0, std::nullopt, entry.version, sink));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("client bytes=%llu seconds=%.3f cpu=%.3f\n", static_cast<unsigned long long>(n),
              seconds, cpu_seconds() - cpu0);
  g.reset();
  ep->close();
  return n == entry.version.size ? 0 : 1;
}

core::Task<void> guest_loop(std::shared_ptr<guest::Guest> g, Clock::time_point end,
                            std::shared_ptr<std::atomic<std::uint64_t>> count,
                            std::shared_ptr<std::atomic<std::uint64_t>> failures) {
  std::size_t i = 0;
  // The deadline is checked only between rounds, so a round begun just before it still runs to its
  // end and the printed seconds can exceed SECONDS.
  while (Clock::now() < end) {
    try {
      Request list{Request::List{"small"}};
      auto entries = co_await g->call(std::move(list));
      // Counted before the entries are checked: an empty listing adds one to the requests and one
      // to the failures.
      count->fetch_add(1);
      auto e = entries.response.get<Response::Entries>();
      if (!e || e->entries.empty()) throw core::Error("no entries");
      // i goes round the listing: with 3 entries the reads take 0, 1, 2, 0 and so on. The
      // reference stays valid across the read because entries lives until the end of the block.
      const auto& file = e->entries[i++ % e->entries.size()];
      NullSink sink;
      co_await g->read("small/" + file.name, 0, std::nullopt, file.version, sink);
      count->fetch_add(1);
    } catch (const std::exception& ex) {
      failures->fetch_add(1);
      std::fprintf(stderr, "guest: %s\n", core::chain(ex).c_str());
    }
  }
}

int many(char** argv) {
  const char* ct = std::getenv("LUMORA_BENCH_CLIENT_THREADS");
  core::Runtime rt(ct ? static_cast<unsigned>(std::atoi(ct)) : threads());
  auto t = target(argv);
  int guests = std::stoi(argv[4]);
  double seconds = std::stod(argv[5]);
  std::vector<std::shared_ptr<p2p::Endpoint>> eps;
  std::vector<std::shared_ptr<guest::Guest>> gs;
  // Guests join one after another, each on an endpoint of its own, before the clock starts, so
  // connecting is not part of the figures.
  for (int i = 0; i < guests; ++i) {
    eps.push_back(run(rt.executor(), builder().bind(rt.executor())));
    gs.push_back(run(rt.executor(), welcome(eps.back(), t)));
  }
  std::fprintf(stderr, "connected\n");
  std::fflush(stderr);
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<void>> done;
  for (auto& g : gs) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    // The handler ignores the exception and fulfils the promise either way, so the waits below
    // return even if a loop ends by an error; p keeps the promise alive until then.
    asio::co_spawn(rt.executor(), guest_loop(g, end, count, failures),
                   [p](std::exception_ptr) { p->set_value(); });
  }
  for (auto& f : done) f.wait();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("client guests=%d requests=%llu failures=%llu seconds=%.3f\n", guests,
              static_cast<unsigned long long>(count->load()),
              static_cast<unsigned long long>(failures->load()), took);
  gs.clear();
  for (auto& e : eps) e->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "host" && argc == 3) return serve_host(argv[2]);
    if (mode == "read" && (argc == 7 || argc == 8)) return read_one(argv + 2);
    if (mode == "many" && argc == 8) return many(argv + 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_host: %s\n", core::chain(e).c_str());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_host host DIR | read PORT NODE INVITE SECRET PATH [OUT] | "
               "many PORT NODE INVITE SECRET GUESTS SECONDS\n");
  // Status 2 marks wrong arguments; 1 is for errors at run time and for a read of the wrong
  // length.
  return 2;
}
