// chat-burst: a guest reads a file from the program's node (host::spawn_family: the guest
// and family protocols on one runtime) while a family member sends it 100 chat messages,
// each awaiting its answer, into a chat store that already holds 5,000 messages; against
// the same reads with no message, before and after, in the same run. The messages come from
// CHAT_BURST_SENDERS members (default 4) at once, each sending one after the other:
//   bench_chat_burst DIR [inline]
// DIR holds the data folder (put it on a real disk: the writes are synced). With "inline"
// the node's chat callback rewrites and syncs the whole file under the store's lock on the
// runtime thread that received the message, as the store once did, for comparison.
// Environment: CHAT_BURST_MB (file read, MiB, default 256), CHAT_BURST_KB (text of each
// message, KiB, default 16), CHAT_BURST_MESSAGES (sent, default 100).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "chat.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "guest.hpp"
#include "node.hpp"
#include "registry.hpp"

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::minutes(30));
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

p2p::Builder builder() {
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  return b;
}

// The store as it was: every message rewrites and syncs the whole file under its lock, on
// the caller's thread.
struct InlineStore {
  std::filesystem::path path;
  std::mutex mu;
  std::vector<chat::Msg> msgs;
  bool receive(const std::string& from, const proto::Chat& c) {
    std::lock_guard lock(mu);
    for (const auto& m : msgs) {
      if (m.id == c.id && m.from == from) return false;
    }
    msgs.push_back(chat::Msg{c.id, from, c.group, "", c.text, c.at, {}, false});
    if (msgs.size() > chat::max_messages) msgs.erase(msgs.begin());
    auto temp = path;
    temp.replace_extension("json.tmp");
    core::save_atomic(path, chat::to_text(msgs), std::nullopt, temp);
    return true;
  }
};

struct NullSink : guest::Sink {
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    bytes += d.size();
    co_return;
  }
  core::Task<void> flush() override { co_return; }
  std::uint64_t bytes = 0;
};

std::string text_of(std::size_t bytes, std::size_t n) {
  std::string t(bytes, 'a');
  for (std::size_t i = 0; i < t.size(); i += 61) t[i] = static_cast<char>('a' + (n + i) % 26);
  return t;
}

// Reads the file whole, round after round, at least once and while `more` holds; MB/s.
double read_rounds(asio::any_io_executor ex, const std::shared_ptr<guest::Guest>& g,
                   const proto::Entry& entry, const std::function<bool()>& more) {
  std::uint64_t bytes = 0;
  auto start = Clock::now();
  do {
    NullSink sink;
    bytes += run(ex, g->read("big.bin", 0, std::nullopt, entry.version, sink));
  } while (more());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_chat_burst DIR [inline]\n");
    return 2;
  }
  const bool inline_writes = argc > 2 && std::string(argv[2]) == "inline";
  const std::size_t file_mb = env_number("CHAT_BURST_MB", 256);
  const std::size_t text_kb = env_number("CHAT_BURST_KB", 16);
  const std::size_t sent = env_number("CHAT_BURST_MESSAGES", 100);
  const std::size_t senders = std::max<std::size_t>(1, env_number("CHAT_BURST_SENDERS", 4));
  const std::filesystem::path data = argv[1];
  std::filesystem::create_directories(data / "share");

  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 gen(7);
    std::string bytes;
    bytes.reserve(file_mb << 20);
    for (std::size_t i = 0; i < file_mb; ++i) {
      for (auto& c : block) c = static_cast<char>(gen());
      bytes.append(block.data(), block.size());
    }
    core::save_atomic(data / "share/big.bin", bytes);
    std::vector<chat::Msg> full;
    for (std::size_t i = 0; i < chat::max_messages; ++i) {
      full.push_back(chat::Msg{i + 1,
                               std::string(64, 'b'),
                               "F1",
                               "",
                               text_of(text_kb << 10, i),
                               1'700'000'000,
                               {},
                               true});
    }
    core::save_atomic(data / "messages.json", chat::to_text(full));
  }

  core::Runtime host_rt;
  core::Runtime client_rt;
  auto hx = host_rt.executor();
  auto cx = client_rt.executor();
  auto host_ep = run(hx, builder().bind(hx));
  auto guest_ep = run(cx, builder().bind(cx));
  std::vector<std::shared_ptr<p2p::Endpoint>> sender_eps;
  for (std::size_t i = 0; i < senders; ++i) sender_eps.push_back(run(cx, builder().bind(cx)));

  auto home = registry::Home::open(data);
  auto invite = home.update([&](registry::Registry& r) {
    auto id = r.add_zadud(data / "share", "Bench").id;
    registry::Family f;
    f.name = "Bench";
    f.code = "F1";
    for (const auto& ep : sender_eps) {
      registry::Member m;
      m.name = "Sender";
      m.node = ep->node_id().to_string();
      f.members.push_back(m);
    }
    r.families.push_back(f);
    return r.create_invite(host_ep->node_id(), id, "bench", true, std::nullopt);
  });

  auto chats = chat::Chats::create(data / "messages.json");
  auto old = std::make_shared<InlineStore>();
  old->path = data / "messages.json";
  if (inline_writes) old->msgs = chats->list(0)->msgs;
  family::OnChat on_chat = [chats, old, inline_writes](const std::string& node,
                                                       const proto::Chat& c) -> core::Task<bool> {
    if (inline_writes) co_return old->receive(node, c) || true;
    chats->receive(node, c);
    co_return co_await chats->flush();
  };
  auto activity = activity::Activity::create();
  auto router = host::spawn_family(
      host_ep, home, activity, [] {}, on_chat, nullptr);

  p2p::Addr addr;
  addr.node = host_ep->node_id();
  addr.direct.emplace_back(asio::ip::make_address_v4("127.0.0.1"),
                           host_ep->local_endpoints().front().port());
  auto reader = run(cx, guest::Guest::connect(guest_ep, addr, std::string(guest::zadud_alpn)));
  run(cx, reader->call(
              proto::Request{proto::Request::Hello{invite.ticket.invite, invite.ticket.secret}}));
  auto entry = run(cx, reader->stat("big.bin"));
  std::vector<std::shared_ptr<guest::Guest>> members;
  for (const auto& ep : sender_eps) members.push_back(run(cx, guest::Guest::family(ep, addr)));

  // The page cache warm, then the figures.
  read_rounds(cx, reader, entry, [] { return false; });
  int rounds = 0;
  double idle_before = read_rounds(cx, reader, entry, [&] { return ++rounds < 3; });

  // Each member sends its share one message after the other, as a delivery does, and the
  // members at the same time.
  std::atomic<std::size_t> running{senders};
  std::atomic<bool> done{false};
  const auto writes_before = chats->writes();
  const auto burst_start = Clock::now();
  std::mutex error_mu;
  std::exception_ptr burst_error;
  auto burst = [&](std::size_t who) -> core::Task<void> {
    for (std::size_t i = who; i < sent; i += senders) {
      // Named first: GCC mishandles a temporary that lives across a co_await.
      proto::Chat c{1'000'000 + i, "F1", false, text_of(text_kb << 10, i), core::unix_seconds()};
      co_await members[who]->chat(std::move(c));
    }
  };
  std::atomic<double> burst_seconds{0};
  for (std::size_t who = 0; who < senders; ++who) {
    asio::co_spawn(cx, burst(who), [&](std::exception_ptr e) {
      if (e) {
        std::lock_guard lock(error_mu);
        burst_error = e;
      }
      if (--running == 0) {
        burst_seconds = std::chrono::duration<double>(Clock::now() - burst_start).count();
        done = true;
      }
    });
  }
  double during = read_rounds(cx, reader, entry, [&] { return !done.load(); });
  if (burst_error) {
    std::fprintf(stderr, "chat-burst: %s\n", core::chain(burst_error).c_str());
    return 1;
  }
  rounds = 0;
  double idle_after = read_rounds(cx, reader, entry, [&] { return ++rounds < 3; });
  const auto writes = inline_writes ? sent : chats->writes() - writes_before;

  double idle = (idle_before + idle_after) / 2;
  std::printf("store of %zu messages of %zu KiB, %zu more from %zu members at once (%s)\n",
              chat::max_messages, text_kb, sent, senders,
              inline_writes ? "written inline, as before" : "written on the blocking pool");
  std::printf("guest read of %zu MiB: idle %.1f MB/s before, %.1f MB/s after; %.1f MB/s during\n",
              file_mb, idle_before, idle_after, during);
  std::printf("%zu messages acknowledged in %.2f s, %llu writes of messages.json\n", sent,
              burst_seconds.load(), static_cast<unsigned long long>(writes));
  std::fflush(stdout);
  reader.reset();
  members.clear();
  run(hx, router->shutdown());
  guest_ep->close();
  for (const auto& ep : sender_eps) ep->close();
  std::printf("chat-burst: %.1f MB/s, ratio %.2f against the same read idle (target 0.9)\n", during,
              during / idle);
  return 0;
}
