// The page's snapshot on a large state, for bench/snapshot.sh.
//   bench_snapshot DIR ROUNDS
// DIR gets a registry of 100 shares x 20 invitations and a family of 10 members, each with
// 5 cached shares of 10,000 entries. Prints the best and median time of one snapshot as the
// dispatcher answers it (files read, document built, turned into the shell's JSON and
// written as text), the same document built from the records already in memory and
// written by nlohmann-json alone, and the registry read alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app.hpp"
#include "browse.hpp"
#include "commands.hpp"
#include "core/text.hpp"
#include "snapshot.hpp"

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

std::string node_of(int i) {
  std::string n = core::hex(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i + 1)));
  return n;
}

std::string share_of(int member, int share) {
  return core::base58(std::vector<std::uint8_t>{static_cast<std::uint8_t>(member),
                                                static_cast<std::uint8_t>(share), 3, 4, 5, 6});
}

void fill(desktop::App& app) {
  registry::Registry r;
  r.relays = {"https://relay.example.org"};
  r.webapp = "https://relay.example.org";
  for (int s = 0; s < 100; ++s) {
    registry::Zadud z;
    z.id = share_of(200, s);
    z.name = "Dossier partagé " + std::to_string(s);
    z.path = "/home/paul/Partages/dossier-" + std::to_string(s);
    z.created_at = 1'700'000'000;
    z.family = s % 2 == 0;
    r.shares.push_back(z);
    for (int i = 0; i < 20; ++i) {
      registry::Invite inv;
      inv.id = core::base58(std::vector<std::uint8_t>{
          static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6});
      inv.zadud = z.id;
      inv.name = "Invitation " + std::to_string(i);
      inv.secret_hash = std::string(64, 'a');
      inv.download = i % 2 == 0;
      if (i % 3 != 0) inv.expires_at = 1'700'000'000 + static_cast<std::uint64_t>(i) * 86'400'000;
      inv.created_at = 1'700'000'000;
      r.invites.push_back(inv);
    }
  }
  registry::Family f{"Martin", "FAMA-12345", true, {}};
  for (int m = 0; m < 10; ++m) {
    registry::Member mem{"Membre " + std::to_string(m),
                         node_of(m),
                         {"https://relay.example.org"},
                         {},
                         1'700'000'000,
                         m == 0};
    for (int s = 0; s < 5; ++s) mem.shares.push_back(share_of(m, s));
    f.members.push_back(mem);
  }
  r.families.push_back(f);
  registry::Home::open(app.dir).save(r);

  auto& fam = *app.family;
  for (int m = 0; m < 10; ++m) {
    for (int s = 0; s < 5; ++s) {
      family::Cached c;
      c.name = "Partage " + std::to_string(s);
      c.at = 1'700'000'000;
      c.index.complete = true;
      c.index.entries.reserve(10'000);
      for (int e = 0; e < 10'000; ++e) {
        c.index.entries.push_back(proto::Entry{"dossier/fichier-" + std::to_string(e) + ".jpg",
                                               false,
                                               {static_cast<std::uint64_t>(e), 1}});
      }
      fam.caches.value[{node_of(m), share_of(m, s)}] = std::move(c);
    }
  }
  for (int i = 0; i < 20; ++i) {
    family::Item item;
    item.id = static_cast<std::uint64_t>(i + 1);
    item.node = node_of(1);
    item.member = "Membre 1";
    item.zadud = share_of(1, 0);
    item.path = "dossier/fichier-" + std::to_string(i) + ".jpg";
    item.dest = "/home/paul/Téléchargements/Lumora Zadud/x/" + std::to_string(i);
    fam.queue.value.push_back(item);
  }
  app.status = desktop::status::Online{"0a1b2c3d4e"};
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_snapshot DIR ROUNDS\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int rounds = std::stoi(argv[2]);
  asio::io_context io;
  auto app = std::make_shared<desktop::App>(dir, activity::Activity::create(), io.get_executor());
  app->family = family::Family::create(io.get_executor(), dir);
  fill(*app);
  auto autostart = [] { return false; };

  std::vector<double> ours;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto text = core::json::dump(desktop::answer(desktop::snapshot(*app, autostart)));
    ours.push_back(seconds(Clock::now() - t0));
    bytes = text.size();
  }

  // The same document from the records in memory, written by nlohmann-json alone.
  const auto reg = registry::Home::open(dir).load();
  std::vector<double> base;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    core::json::Ordered s = core::json::Ordered::object();
    s["host"] = desktop::status_json(app->status);
    s["instance"] = reg.relays.front();
    s["autostart"] = false;
    s["files"] = 0;
    s["bytes"] = 0;
    s["peers"] = core::json::Ordered::array();
    s["recent"] = core::json::Ordered::array();
    s["shares"] = desktop::zadud_views(reg, 1'700'000'000);
    s["family"] = family::view(*app->family, reg);
    s["unread"] = 0;
    s["version"] = "1.1.13";
    s["update"] = nullptr;
    auto text = s.dump();
    base.push_back(seconds(Clock::now() - t0));
    if (text.size() == 0) return 1;
  }
  // What reading registry.json alone takes of it.
  std::vector<double> load;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto again = registry::Home::open(dir).load();
    load.push_back(seconds(Clock::now() - t0));
    if (again.shares.empty()) return 1;
  }
  std::sort(load.begin(), load.end());
  std::sort(ours.begin(), ours.end());
  std::sort(base.begin(), base.end());
  std::printf("%.6f %.6f %.6f %.6f %zu %.6f\n", ours.front(), ours[ours.size() / 2], base.front(),
              base[base.size() / 2], bytes, load[load.size() / 2]);
  return 0;
}
