// The family story when things break underneath it: B's program is killed in the middle of
// the download of A's whole folder and started again, the relay restarts under both
// programs, and the directory service goes away and comes back. After each, the programs
// must carry on by themselves, with nothing lost, half-written or fetched twice.
#include <sys/stat.h>

#include <set>
#include <thread>

#include "actions.hpp"

namespace lumora::e2e {
namespace {

bool is_part(const fs::path& p) {
  auto name = p.filename().string();
  // The direct read's part file, or the blob export's temporary beside its target.
  return name.ends_with(".lumora-part") || (name.starts_with(".") && name.ends_with(".tmp"));
}

// What identifies one written file: a second write under the same name gives another inode
// or another change time.
struct Stamp {
  ino_t inode;
  std::int64_t ctime_ns, mtime_ns;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_ino, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Every file under `dir`, relative, split into final names and part names.
struct Landed {
  std::map<std::string, Stamp> finals;
  std::vector<std::string> parts;
};

// Files come and go while the program works: nothing here may throw for one that has just
// been renamed.
Landed landed(const fs::path& dir) {
  Landed out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    auto rel = it->path().lexically_relative(dir).string();
    if (is_part(it->path())) {
      out.parts.push_back(rel);
    } else {
      out.finals[rel] = stamp(it->path());
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (auto& s : list) out += "\n  " + s;
  return out;
}

bool log_says(Program& p, const std::string& text, std::size_t from) {
  auto log = read_text(p.log());
  return log.size() > from && log.find(text, from) != std::string::npos;
}

using StepFn = std::function<bool(const std::string&, const std::function<void()>&)>;

// Both programs online, A's group joined by B, and A's folder shown to the family and open
// in B's window.
bool prepare(const StepFn& step, Program& a, Program& b, const fs::path& share,
             const std::string& group) {
  return step("both programs start online",
              [&] {
                a.start();
                b.start();
                wait_online(a);
                wait_online(b);
              }) &&
         step("A founds the group and B joins with the pasted link",
              [&] {
                auto link = found_group(a, group, "Alice", "Bruno");
                check(!link.empty(), "no family invitation link");
                join(b, link);
              }) &&
         step("A shows its folder to the family and B opens it", [&] {
           show_to_family(a, share);
           open_listing(b, "Alice");
         });
}

TEST(Faults, AKilledProgramARestartedRelayAndAStoppedDirectory) {
  const fs::path out = LUMORA_E2E_OUT;
  fs::remove_all(out);
  fs::create_directories(out);
  Services services(out / "services");
  Program a("A", out, services), b("B", out, services);
  Steps steps(out / "shots", {&a, &b}, services);
  const fs::path share = out / "shared" / "Album Dubois";
  // Large files enough that the kill lands while one travels.
  const Tree tree = make_share(share, 2, 320u << 20);
  Cleanup cleanup{{out / "shared", b.downloads()}};
  const std::string group = "Les Dubois";
  std::map<std::string, long> timings;
  std::vector<std::pair<std::string, long>> took;
  auto step = [&](const std::string& name, const std::function<void()>& body) {
    auto t0 = Clock::now();
    bool held = steps.step(name, body);
    took.emplace_back(name, ms_since(t0));
    return held;
  };

  ASSERT_TRUE(prepare(step, a, b, share, group));

  const fs::path received = b.downloads() / "Lumora Zadud" / "Alice" / share.filename();
  Landed at_kill;
  ASSERT_TRUE(step("B's program is killed during the folder download", [&] {
    auto t0 = Clock::now();
    download_everything(b);
    // Killed while a large file travels: some files complete, the rest not yet, and no file
    // finished in the last moments, so that what the program wrote down is what it did.
    std::size_t count = 0;
    auto changed = Clock::now();
    bool midway = eventually(
        [&] {
          auto now = landed(received).finals.size();
          if (now != count) {
            count = now;
            changed = Clock::now();
            return false;
          }
          if (count == tree.files.size()) return true;
          return count > 0 && Clock::now() - changed > 120ms;
        },
        120s);
    check(midway && count < tree.files.size(),
          count == tree.files.size()
              ? "the whole folder arrived before the kill: nothing was interrupted"
              : "nothing arrived in B's download folder");
    b.kill();
    timings["kill after"] = ms_since(t0);
    at_kill = landed(received);
    std::printf("[ kill ] %zu of %zu files complete, %zu part files\n", at_kill.finals.size(),
                tree.files.size(), at_kill.parts.size());
    check(at_kill.finals.size() < tree.files.size(),
          "the whole folder arrived before the kill: nothing was interrupted");
    for (auto& [rel, st] : at_kill.finals) {
      check(same_bytes(received / rel, share / rel), "half-written under its final name: " + rel);
    }
  }));

  ASSERT_TRUE(step("B started again finishes the folder by itself", [&] {
    auto t0 = Clock::now();
    b.start();
    wait_online(b);
    // Nothing is asked again: the queue carries on from where it stood.
    bool all = eventually(
        [&] {
          auto now = landed(received);
          return now.finals.size() >= tree.files.size() && now.parts.empty();
        },
        150s);
    auto rows = download_rows(b);
    check(all, "the download did not finish after the restart; the downloads list:" + joined(rows) +
                   "\nleft: " + joined(landed(received).parts));
    timings["resume to complete"] = ms_since(t0);
    auto end = landed(received);
    std::vector<std::string> extra;
    std::set<std::string> want(tree.files.begin(), tree.files.end());
    for (auto& [rel, st] : end.finals) {
      if (!want.contains(rel)) extra.push_back(rel);
    }
    check(extra.empty(), "files that A does not share:" + joined(extra));
    for (auto& f : tree.files) {
      check(same_bytes(received / f, share / f), "differs from A's: " + f);
    }
    // A file complete at the kill and fetched again would have been written anew under
    // its name: another inode or another change time.
    std::vector<std::string> again;
    for (auto& [rel, st] : at_kill.finals) {
      if (end.finals.at(rel) != st) again.push_back(rel);
    }
    check(again.empty(), "complete before the kill and written again:" + joined(again));
    for (auto& r : rows) check(r.find("failed") == std::string::npos, "a failed row: " + r);
  }));

  ASSERT_TRUE(step("B started again and A chat both ways", [&] {
    auto t0 = Clock::now();
    send_chat(b, group, "Me revoilà.");
    wait_chat(a, group, "Me revoilà.", 90000);
    timings["chat B to A after B's restart"] = ms_since(t0);
    send_chat(a, group, "Bon retour !");
    wait_chat(b, group, "Bon retour !", 90000);
    timings["chat both ways after B's restart"] = ms_since(t0);
  }));

  ASSERT_TRUE(step("the relay restarts and both programs carry on", [&] {
    auto t0 = Clock::now();
    auto relay_log = services.dir() / "relay.log";
    auto from = read_text(relay_log).size();
    services.restart_relay();
    // Both programs sign in to the new relay by themselves.
    check(eventually(
              [&] {
                auto text = read_text(relay_log).substr(from);
                std::size_t n = 0;
                for (auto at = text.find("authentifié"); at != std::string::npos;
                     at = text.find("authentifié", at + 1)) {
                  ++n;
                }
                return n >= 2;
              },
              30s),
          "the programs did not sign in to the restarted relay:\n" +
              read_text(relay_log).substr(from));
    timings["relay restart to both signed in"] = ms_since(t0);
    wait_online(a);
    wait_online(b);
    // What goes through the relay: each program reaches the other again.
    send_chat(b, group, "Le relais est revenu ?");
    wait_chat(a, group, "Le relais est revenu ?", 90000);
    send_chat(a, group, "Oui, tout est là.");
    wait_chat(b, group, "Oui, tout est là.", 90000);
    timings["relay restart to chat"] = ms_since(t0);
  }));

  const fs::path credentials = b.data() / "family";
  ASSERT_TRUE(step("the directory stops: the family tab says so and forgets nothing", [&] {
    services.stop_directory();
    auto from_b = read_text(b.log()).size();
    // A person asks the directory for something: a new invitation.
    auto error = invite_member_refused(a, "Chloé");
    check(error.find("the family directory service cannot be reached") != std::string::npos,
          "the error line: " + error);
    // Both programs ask the directory on their own too, and must keep what they know.
    // B, started again since, opens Alice's folders, which asks the directory for the news.
    open_listing(b, "Alice");
    check(eventually(
              [&] { return log_says(b, "the family directory service cannot be reached", from_b); },
              30s),
          "B did not try the directory");
    for (auto* p : {&a, &b}) {
      auto groups = group_names(*p);
      check(groups == std::vector<std::string>{group}, p->name() + "'s groups:" + joined(groups));
      auto members = member_names(*p);
      check(std::set<std::string>(members.begin(), members.end()) ==
                std::set<std::string>{"Alice", "Bruno"},
            p->name() + "'s members:" + joined(members));
    }
    check(fs::exists(credentials) && fs::file_size(credentials) > 0,
          "B's credentials file is gone");
    check(fs::exists(a.data() / "family"), "A's credentials file is gone");
  }));

  ASSERT_TRUE(step("the directory is back and the family tab recovers", [&] {
    auto t0 = Clock::now();
    services.start_directory();
    auto link = invite_member(a, "Chloé");
    check(!link.empty(), "no invitation link once the directory is back");
    auto members = member_names(b);
    check(std::set<std::string>(members.begin(), members.end()) ==
              std::set<std::string>{"Alice", "Bruno"},
          "B's members:" + joined(members));
    timings["directory back to invitation"] = ms_since(t0);
  }));

  for (auto& [name, ms] : took) std::printf("[ took ] %6ld ms  %s\n", ms, name.c_str());
  std::string line = "e2e fault timings:";
  for (auto& [k, v] : timings) line += " " + k + " " + std::to_string(v) + " ms;";
  std::printf("%s\n", line.c_str());
}

// Two programs in one family with A's folder open in B's window, for the runs that kill B
// during the folder's download and start it again.
struct KilledDuringDownload {
  fs::path out;
  Services services;
  Program a, b;
  Steps steps;
  fs::path share;
  Tree tree;
  Cleanup cleanup;
  StepFn step;
  fs::path received;

  static fs::path fresh(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
  explicit KilledDuringDownload(const std::string& name)
      : out(fresh(fs::path(LUMORA_E2E_OUT) / name)),
        services(out / "services"),
        a("A", out, services),
        b("B", out, services),
        steps(out / "shots", {&a, &b}, services),
        share(out / "shared" / "Album Dubois"),
        tree(make_share(share, 0)),
        cleanup{{out / "shared", b.downloads()}},
        step([this](const std::string& n, const std::function<void()>& body) {
          return steps.step(n, body);
        }),
        received(b.downloads() / "Lumora Zadud" / "Alice" / share.filename()) {}

  bool prepared() { return prepare(step, a, b, share, "Les Dubois"); }

  // B started again: true once every file is under its name and no part file is left.
  bool restarted_and_finished() {
    b.start();
    wait_online(b);
    return eventually(
        [&] {
          auto now = landed(received);
          return now.finals.size() >= tree.files.size() && now.parts.empty();
        },
        60s);
  }
};

// A crash right after "Download everything", before the queue's next save: started again,
// the program must still know what it was asked for. The queue writes its file up to
// 100 ms after a change; the command itself waits for its save, else B came back with an
// empty downloads list and never fetched the rest.
TEST(Faults, AKillRightAfterTheClickLosesNoDownload) {
  KilledDuringDownload run("at-once");
  auto& b = run.b;
  ASSERT_TRUE(run.prepared());
  ASSERT_TRUE(run.step("B's program is killed just after the click", [&] {
    download_everything(b);
    // The first file landed says the program took the click; the kill follows at once.
    bool took = false;
    for (auto end = Clock::now() + 30s; !took && Clock::now() < end;) {
      took = fs::exists(run.received) && !landed(run.received).finals.empty();
      if (!took) std::this_thread::sleep_for(5ms);
    }
    b.kill();
    check(took, "nothing arrived in B's download folder");
    std::printf("[ kill ] %zu of %zu files complete, queue file %s\n",
                landed(run.received).finals.size(), run.tree.files.size(),
                fs::exists(b.data() / "family-queue.json") ? "written" : "not written");
  }));
  ASSERT_TRUE(run.step("B started again finishes the folder by itself", [&] {
    // Started before the message is made: it reads B's window.
    const bool finished = run.restarted_and_finished();
    check(finished, "the download did not finish after the restart; the downloads list:" +
                        joined(download_rows(b)) +
                        "\nfiles here: " + std::to_string(landed(run.received).finals.size()));
    for (auto& f : run.tree.files) {
      check(same_bytes(run.received / f, run.share / f), "differs from A's: " + f);
    }
  }));
}

// A file that took its final name just before the kill is complete: started again, the
// program must not fetch it again. The queue records a finished file up to 100 ms after it
// took its name; killed within that gap, B found the file still queued and wrote it anew,
// until a download carried its version's time and a restart took such a file as done.
TEST(Faults, AFileCompleteAtTheKillIsNotFetchedAgain) {
  KilledDuringDownload run("just-done");
  auto& b = run.b;
  ASSERT_TRUE(run.prepared());
  Landed at_kill;
  ASSERT_TRUE(run.step("B's program is killed just after a file took its name", [&] {
    download_everything(b);
    // Once the queue is on disk, so that the request itself is not what is lost.
    check(eventually([&] { return fs::exists(b.data() / "family-queue.json"); }, 30s),
          "the queue was never saved");
    auto first = landed(run.received).finals.size();
    bool more = false;
    for (auto end = Clock::now() + 30s; !more && Clock::now() < end;) {
      more = landed(run.received).finals.size() > first;
      if (!more) std::this_thread::sleep_for(1ms);
    }
    b.kill();
    check(more, "no file arrived");
    at_kill = landed(run.received);
    check(at_kill.finals.size() < run.tree.files.size(),
          "the whole folder arrived before the kill");
  }));
  ASSERT_TRUE(run.step("B started again fetches no complete file again", [&] {
    const bool finished = run.restarted_and_finished();
    check(finished, "the download did not finish after the restart");
    auto end = landed(run.received);
    std::vector<std::string> again;
    for (auto& [rel, st] : at_kill.finals) {
      if (end.finals.at(rel) != st) again.push_back(rel);
    }
    check(again.empty(), "complete before the kill and written again:" + joined(again));
  }));
}

}  // namespace
}  // namespace lumora::e2e
