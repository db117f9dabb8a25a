// The same programs and services with faults: B's program killed during a folder download
// and started again on its data folder, the relay restarted, the directory service stopped.
// Nothing may be lost, fetched twice or left half-written, and both programs must recover
// on their own.
#include <sys/stat.h>

#include "people.hpp"

namespace lumora::e2e {
namespace {

// A file's identity on disk: the same after a resume means it was not written again.
struct Written {
  ino_t inode;
  std::int64_t mtime_ns;
};

std::optional<Written> written(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Written{st.st_ino,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Faults, AKilledDownloadARestartedRelayAndAStoppedDirectory) {
  const fs::path out = LUMORA_E2E_OUT;
  fs::remove_all(out);
  fs::create_directories(out);
  testing::NotificationServer notes;
  Services services(out / "services");
  Program a("A", out, services), b("B", out, services);
  Steps steps(out / "shots", {&a, &b}, services);
  const fs::path share = out / "shared" / "Archives";
  // Large enough that the download is still running when B is killed.
  Tree tree = make_share(share, 6, 48u << 20);
  Cleanup cleanup{{out / "shared", b.downloads()}};
  const fs::path received = b.downloads() / "Lumora Zadud" / "Anna" / share.filename();
  std::map<std::string, long> timings;

  ASSERT_TRUE(steps.step("B joins A's group and sees A's folder", [&] {
    a.start();
    b.start();
    wait_online(a);
    wait_online(b);
    join(b, found_group(a, "Les Fautes", "Anna", "Ben"));
    show_to_family(a, share);
    open_listing(b, "Anna");
  }));

  std::map<std::string, Written> before;
  std::vector<std::string> rewritten;
  ASSERT_TRUE(steps.step("B's program is killed during the folder download", [&] {
    ui(b, "await click('Download everything', document.querySelector('.member-browser'));");
    auto arrived = [&] {
      std::size_t n = 0;
      for (auto& f : tree.files) n += fs::exists(received / fs::path(f)) ? 1 : 0;
      return n;
    };
    // Killed once the queue is on disk (a kill before its first save loses the whole request,
    // which is not what this step is about), and at once after a file took its final name:
    // the moment a power cut is most likely to find the queue not yet saved.
    check(eventually([&] { return fs::exists(b.data() / "family-queue.json"); }, 60s),
          "the queue was never saved");
    const auto first = arrived();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (arrived() == first && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    check(arrived() > first, "no file arrived");
    b.kill();
    auto n = arrived();
    check(n < tree.files.size(), "the whole folder arrived before the kill");
    // Whatever stands under its final name is whole.
    for (auto& f : tree.files) {
      auto file = received / fs::path(f);
      if (!fs::exists(file)) continue;
      check(same_bytes(file, share / fs::path(f)), "half-written under its final name: " + f);
      before[f] = *written(file);
    }
    std::printf("[ info ] %zu of %zu files were complete at the kill\n", before.size(),
                tree.files.size());
  }));

  ASSERT_TRUE(steps.step("B starts again and the download resumes", [&] {
    auto t0 = Clock::now();
    b.start();
    check(eventually(
              [&] {
                for (auto& f : tree.files) {
                  if (!fs::exists(received / fs::path(f))) return false;
                }
                return true;
              },
              180s),
          "not every file arrived after the restart");
    timings["resume"] = ms_since(t0);
    for (auto& f : tree.files) {
      check(same_bytes(received / fs::path(f), share / fs::path(f)), "differs: " + f);
    }
    // Judged at the end, so that the relay and directory faults still run.
    for (auto& [f, w] : before) {
      auto now = written(received / fs::path(f));
      if (!now || now->inode != w.inode || now->mtime_ns != w.mtime_ns) rewritten.push_back(f);
    }
    check(eventually([&] { return part_files(b.downloads()).empty(); }, 10s),
          "part files left behind");
  }));

  ASSERT_TRUE(steps.step("the relay restarts and both come back online", [&] {
    const std::string authenticated = "authentifié";
    services.stop_relay();
    auto seen = count_of(read_text(services.dir() / "relay.log"), authenticated);
    auto t0 = Clock::now();
    services.start_relay();
    check(eventually(
              [&] {
                return count_of(read_text(services.dir() / "relay.log"), authenticated) >= seen + 2;
              },
              90s),
          "the programs did not come back to the relay");
    timings["back on the relay"] = ms_since(t0);
    wait_online(a);
    wait_online(b);
    // And they reach each other again: B's message arrives at A.
    ui(b, R"JS(
      await tab('messages');
      (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes('Les Fautes')), 'the group conversation')).click();
      type(await until(() => document.querySelector('.composer textarea'), 'the composer'), 'toujours là ?');
      await click('Send', document.querySelector('.composer'));
    )JS");
    ui(a, R"JS(
      await tab('messages');
      (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes('Les Fautes')), 'the group conversation')).click();
      await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent === 'toujours là ?'), 'B’s message after the restart', 90000);
    )JS");
  }));

  ASSERT_TRUE(
      steps.step("the directory stops: the family tab says so and nothing is forgotten", [&] {
        open_listing(b, "Anna");
        services.stop_directory();
        auto t0 = Clock::now();
        // The family loop's own refresh fails only into the log; the page shows the text when a
        // person does something that needs the service, here A inviting someone more.
        ui(a, R"JS(
      await tab('family');
      await subtab('Members');
      type(await until(() => document.querySelector('.wrap-form input:not([type=email])'), 'the invitation name field'), 'Chloé');
      await click('Create the invitation');
      await until(() => document.body.innerText.includes('the family directory service cannot be reached'), 'the unreachable text', 30000);
      await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === 'Ben'), 'Ben still a member', 5000);
    )JS");
        ui(b, R"JS(
      await tab('family');
      await subtab('Folders');
      await until(() => document.querySelector('.member-browser .entries'), 'Anna’s listing still shown', 5000);
      await subtab('Members');
      await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === 'Anna'), 'Anna still a member', 5000);
    )JS");
        timings["unreachable shown"] = ms_since(t0);
        services.start_directory();
        // With the service back, the same invitation goes through.
        ui(a, R"JS(
      type(await until(() => document.querySelector('.wrap-form input:not([type=email])'), 'the invitation name field'), 'Chloé');
      await click('Create the invitation');
      await until(() => document.querySelector('.link-panel input.link'), 'the invitation link once the service is back', 30000);
    )JS");
      }));

  // A file that stood whole under its final name at the kill must not be downloaded again.
  EXPECT_EQ(rewritten, std::vector<std::string>{})
      << "complete before the kill, written again after the restart";
  std::string line = "e2e fault timings:";
  for (auto& [k, v] : timings) line += " " + k + " " + std::to_string(v) + " ms;";
  std::printf("%s\n", line.c_str());
}

}  // namespace
}  // namespace lumora::e2e
