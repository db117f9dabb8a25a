// The blob store under load:
//   import FILE STORE ROUNDS   imports FILE by reference ROUNDS times; prints the best time
//   provide FILE STORE         serves FILE as a blob until stdin ends; prints "PORT NODE HASH"
//   fetch PORT NODE HASH STORE fetches the blob into a fresh store at STORE
// Figures are printed as "key=value" on one line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "blobstore/store.hpp"
#include "blobstore/transfer.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "p2p/router.hpp"

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  // Blocks the calling thread until the coroutine has finished on `ex`, so the modes below read as
  // plain sequential code.
  return core::block_on(ex, std::move(task));
}

blobstore::StoreOptions options() {
  blobstore::StoreOptions o;
  o.gc_interval = std::chrono::seconds(0);
  return o;
}

blobstore::Hash import(blobstore::Store& store, const std::filesystem::path& file,
                       const std::string& tag) {
  // The descriptor stays open until `run` returns, because the import works on it as a coroutine;
  // it is closed only after that.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::from_errno(errno, "cannot open " + file.string());
  auto id = blobstore::FileIdentity::of_fd(fd);
  // The path is made absolute, so it does not depend on the working directory of the process.
  auto h = run(store.executor(), store.import_file(fd, id, blobstore::ImportMode::reference, tag,
                                                   std::filesystem::absolute(file)));
  ::close(fd);
  return h;
}

p2p::Builder builder() {
  auto b = p2p::Builder::minimal();
  // Port 0 lets the system pick a free port, which is why `provide` has to print the one it got.
  // Both binds are loopback only.
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  return b;
}

int import_rounds(const char* file, const char* dir, int rounds) {
  auto store = blobstore::Store::open(dir, options());
  double best = 1e9;
  blobstore::Hash h;
  // Every round uses the same open store with a tag of its own ("bench-0", "bench-1"). The time
  // covers opening and closing the file too; rounds of 0.9, 0.4 and 0.5 s print 0.4000. With no
  // rounds, `best` is printed as its start value.
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    h = import(*store, file, "bench-" + std::to_string(i));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("hash=%s seconds=%.4f\n", h.hex().c_str(), best);
  return 0;
}

int provide(const char* file, const char* dir) {
  // Declared first, so it is destroyed last, after the endpoint that runs on it.
  core::Runtime rt;
  auto store = blobstore::Store::open(dir, options());
  auto h = import(*store, file, "bench");
  auto ep = run(rt.executor(), builder().bind(rt.executor()));
  blobstore::ProviderOptions po;
  po.ask_connections = false;
  po.ask_requests = false;
  auto [provider, events] = blobstore::Provider::create(store, po);
  auto router = p2p::Router::Builder(ep).accept(std::string(blobstore::alpn), provider).spawn();
  std::printf("%u %s %s\n", ep->local_endpoints().front().port(), ep->node_id().to_string().c_str(),
              h.hex().c_str());
  // A piped stdout is buffered, and without the flush a script would wait for this line while the
  // loop below waits for stdin.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  run(rt.executor(), router->shutdown());
  return 0;
}

// `main` passes `argv + 2`, so index 0 is PORT, 1 NODE, 2 HASH and 3 STORE.
int fetch(char** argv) {
  core::Runtime rt;
  p2p::Addr addr;
  addr.node = p2p::NodeId::parse(argv[1]);
  addr.direct.emplace_back(asio::ip::make_address_v4("127.0.0.1"),
                           static_cast<std::uint16_t>(std::stoi(argv[0])));
  auto hash = blobstore::Hash::from_hex(argv[2]);
  if (!hash) throw core::Error("bad hash");
  // Deletes whatever STORE names, with its contents. The arguments are parsed before this, so a
  // malformed one throws while the old store is still there.
  std::filesystem::remove_all(argv[3]);
  auto store = blobstore::Store::open(argv[3], options());
  auto ep = run(rt.executor(), builder().bind(rt.executor()));
  auto conn = run(rt.executor(), ep->connect(addr, std::string(blobstore::alpn)));
  // Started after the connection is up, so the handshake is not in the figure.
  auto start = Clock::now();
  auto r = run(rt.executor(), store->fetch(conn, *hash));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bytes=%llu seconds=%.3f complete=%d\n",
              static_cast<unsigned long long>(r.bytes_received), seconds, r.complete ? 1 : 0);
  conn->close(0, "done");
  ep->close();
  return r.complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "import" && argc == 5) return import_rounds(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "provide" && argc == 4) return provide(argv[2], argv[3]);
    if (mode == "fetch" && argc == 6) return fetch(argv + 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_blob: %s\n", core::chain(e).c_str());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_blob import FILE STORE ROUNDS | provide FILE STORE | "
               "fetch PORT NODE HASH STORE\n");
  return 2;
}
