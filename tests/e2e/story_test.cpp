// The whole product as its users meet it: A shares a folder of real files and invites a guest,
// whose browser lists, searches and downloads; A founds a family group, B joins it with the
// pasted link, browses A's folder, downloads a file and then all of it; both chat; A revokes
// the guest's invitation while the guest reads; B leaves and A's member list follows. Every
// step is done through the windows' own pages and checked on screen and on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "desktop_testing.hpp"
#include "harness.hpp"

namespace lumora::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Helpers every page script starts with: wait for what a person would see, click a button
// by its text, type into a field as the keyboard would (value, then the input event).
constexpr const char* prelude = R"JS(
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const shown = el => !!el && el.getClientRects().length > 0;
const errorLine = () => [...document.querySelectorAll('.error-line, .error-text')].map(e => e.textContent).join(' | ');
const until = async (f, what, ms = 60000) => {
  for (const t0 = Date.now(); ; await sleep(50)) {
    try { const v = f(); if (v) return v; } catch (e) {}
    if (Date.now() - t0 > ms) throw new Error('not shown after ' + ms + ' ms: ' + what + (errorLine() ? ' (error line: ' + errorLine() + ')' : ''));
  }
};
const button = (text, root = document) => [...root.querySelectorAll('button')].find(b => shown(b) && b.textContent.trim() === text);
const click = async (text, root = document, ms = 30000) => {
  const b = await until(() => { const b = button(text, root); return b && !b.disabled && b; }, 'button “' + text + '”', ms);
  b.click();
  return b;
};
const type = (el, value) => {
  el.focus();
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
const tab = async id => {
  document.querySelector('#tab-' + id).click();
  await until(() => document.querySelector('#tab-' + id + '[aria-selected=true]'), 'tab ' + id, 5000);
};
const subtab = async text => {
  await click(text, document.querySelector('.subtabs'));
  await until(() => [...document.querySelectorAll('.subtabs [aria-selected=true]')].find(b => b.textContent.trim() === text), 'view ' + text, 5000);
};
const card = title => [...document.querySelectorAll('section.card')].find(c => c.querySelector('h2')?.textContent.trim() === title);
)JS";

Json ui(Program& p, const std::string& body, const Json& args = Json::array()) {
  return p.page().run(std::string(prelude) + body, args);
}

// A's share: a few large files, many small ones, nested folders, names in several scripts.
struct Tree {
  std::vector<std::string> files;  // relative paths
  std::uint64_t bytes = 0;
};

Tree make_share(const fs::path& root) {
  Tree t;
  std::mt19937_64 rng(27);
  auto put = [&](const std::string& rel, std::size_t size) {
    auto file = root / rel;
    fs::create_directories(file.parent_path());
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      auto v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    write_text(file, data);
    t.files.push_back(rel);
    t.bytes += size;
  };
  for (int i = 1; i <= 3; ++i) put("Films/grand film " + std::to_string(i) + ".mkv", 24u << 20);
  const std::vector<std::string> folders = {"Été à Noël", "Straße",    "日本語の写真",
                                            "Ελληνικά",   "Кириллица", "Fête 🎉/deeper/deepest"};
  for (int i = 0; i < 300; ++i) {
    auto& dir = folders[static_cast<std::size_t>(i) % folders.size()];
    put(dir + "/note " + std::to_string(i) + ".txt", 100 + static_cast<std::size_t>(i) * 37);
  }
  put("lettre d’été.txt", 5000);
  return t;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  return fs::exists(a) && fs::exists(b) && fs::file_size(a) == fs::file_size(b) &&
         read_text(a) == read_text(b);
}

// Files under `dir` whose name says they are not finished.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".lumora-part")) out.push_back(e.path().string());
  }
  return out;
}

// The guest's browser, as a child process printing one JSON object per line.
struct Guest {
  fs::path out;
  std::unique_ptr<Process> process;

  std::vector<Json> lines() const {
    std::vector<Json> all;
    std::istringstream in(read_text(out));
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) all.push_back(j);
    }
    return all;
  }
  std::optional<Json> step(const std::string& name) const {
    for (auto& j : lines()) {
      if (j.value("step", "") == name) return j;
    }
    return std::nullopt;
  }
  std::optional<Json> failure() const { return step("error"); }
};

// Whether a notification whose body holds `text` was shown, within `limit`.
bool notified(testing::NotificationServer& notes, const std::string& text,
              std::chrono::milliseconds limit = 20s) {
  return eventually(
      [&] {
        for (auto& n : notes.wait_for(SIZE_MAX, 0ms)) {
          if (n.body.find(text) != std::string::npos) return true;
        }
        return false;
      },
      limit);
}

std::string all_notes(testing::NotificationServer& notes) {
  std::string out;
  for (auto& n : notes.wait_for(SIZE_MAX, 0ms)) {
    // One per file downloaded: hundreds, and not what is looked for.
    if (n.body.find(" received from ") == std::string::npos)
      out += "\n  " + n.summary + ": " + n.body;
  }
  return out;
}

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Story, TwoProgramsAGuestARelayAndTheDirectory) {
  const fs::path out = LUMORA_E2E_OUT;
  fs::remove_all(out);
  fs::create_directories(out);
  testing::NotificationServer notes;
  Services services(out / "services");
  Program a("A", out, services), b("B", out, services);
  Steps steps(out / "shots", {&a, &b}, services);
  const fs::path share = out / "shared" / "Famille Müller";
  Tree tree = make_share(share);
  const std::string guest_bin = LUMORA_E2E_GUEST;
  const bool have_guest = !guest_bin.empty() && fs::exists(guest_bin);
  std::map<std::string, long> timings;
  std::string invitation, family_link, group = "Les Müller 🏡";

  ASSERT_TRUE(steps.step("both programs start online on the local relay", [&] {
    a.start();
    b.start();
    for (auto* p : {&a, &b}) {
      ui(*p,
         "await until(() => document.querySelector('.badge.status[data-state=online]'), "
         "'the online badge', 90000);");
    }
  }));

  ASSERT_TRUE(steps.step("A shares a folder through the folder dialog", [&] {
    ui(a, "await tab('personal'); await click('Choose a folder');");
    pick_folder(a, share);
    ui(a,
       "await until(() => [...document.querySelectorAll('.zadud h3')].find(h => h.textContent === "
       "arguments[0]), 'the shared folder card');",
       Json::array({share.filename().string()}));
  }));

  ASSERT_TRUE(steps.step("A makes an invitation link", [&] {
    invitation = ui(a, R"JS(
      const z = await until(() => [...document.querySelectorAll('.zadud')].find(c => c.querySelector('h3')?.textContent === arguments[0]), 'the share card');
      await click('Invite', z);
      type(await until(() => z.querySelector('.invite-form input:not([type])'), 'the name field'), 'Guest Camille');
      await click('Create the link', z);
      const link = await until(() => document.querySelector('.link-panel input.link'), 'the invitation link');
      return link.value;
    )JS",
                    Json::array({share.filename().string()}))
                     .get<std::string>();
    check(invitation.starts_with(services.relay_url() + "/#"),
          "the link names the instance: " + invitation);
  }));

  std::unique_ptr<Guest> guest;
  if (!have_guest) {
    std::printf(
        "[ skip ] the guest's steps: lumora_e2e_guest (tests/browser) is not built in this tree\n");
  } else {
    ASSERT_TRUE(steps.step("the guest opens the link, lists, searches and downloads a file", [&] {
      guest = std::make_unique<Guest>();
      guest->out = out / "guest.out";
      auto dir = out / "guest-files";
      fs::create_directories(dir);
      auto t0 = Clock::now();
      guest->process = std::make_unique<Process>(
          std::vector<std::string>{guest_bin, "--link", invitation, "--relay", services.relay_url(),
                                   "--trust", services.cert().string(), "--out", dir.string(),
                                   "--list", "", "--search", "note 1", "--get", "lettre d’été.txt"},
          std::map<std::string, std::string>{}, guest->out, out / "guest.log");
      check(eventually(
                [&] { return guest->step("got") || guest->failure() || !guest->process->alive(); },
                90s),
            "the guest did not finish");
      if (auto f = guest->failure()) throw Failed("the guest failed: " + f->dump());
      auto got = guest->step("got");
      check(got.has_value(), "the guest got nothing: " + read_text(out / "guest.log"));
      timings["guest"] = ms_since(t0);
      check(same_bytes(got->at("file").get<std::string>(), share / "lettre d’été.txt"),
            "the guest's file differs from A's");
      auto listed = guest->step("listed");
      check(listed && listed->at("entries").size() == 8,
            "the guest's listing: " + (listed ? listed->dump() : "none"));
      // A sees the guest in its header.
      ui(a,
         "await until(() => [...document.querySelectorAll('.chip-name')].find(c => c.textContent "
         "=== 'Guest Camille'), 'the guest in the header', 20000);");
    }));
  }

  ASSERT_TRUE(steps.step("A creates a family group and invites B", [&] {
    family_link = ui(a, R"JS(
      await tab('family');
      type(await until(() => document.querySelector('#group-name'), 'the group name field'), arguments[0]);
      type(document.querySelector('#group-me'), 'Anna');
      await click('Create the group');
      const row = await until(() => [...document.querySelectorAll('.card li')].find(l => l.textContent.includes(arguments[0])), 'the new group in the list', 30000);
      await click('Members', row);
      await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === 'Anna'), 'Anna in the members', 30000);
      const name = await until(() => document.querySelector('input[aria-label="Name"], .wrap-form input:not([type=email])'), 'the invitation name field');
      type(name, 'Ben');
      await click('Create the invitation');
      return (await until(() => document.querySelector('.link-panel input.link'), 'the family invitation link')).value;
    )JS",
                     Json::array({group}))
                      .get<std::string>();
    check(!family_link.empty(), "no family invitation link");
  }));

  ASSERT_TRUE(steps.step("B joins with the pasted link", [&] {
    auto t0 = Clock::now();
    ui(b, R"JS(
      await tab('family');
      type(await until(() => document.querySelector('#join-family'), 'the family code field'), arguments[0]);
      await click('Join');
      await until(() => document.querySelector('.info-line')?.textContent.includes('Welcome to'), 'the welcome line', 60000);
    )JS",
       Json::array({family_link}));
    timings["join"] = ms_since(t0);
  }));

  ASSERT_TRUE(steps.step("A shows its folder to the family", [&] {
    ui(a,
       "await subtab('Folders'); await click('Choose a folder', card('Your folders visible to the "
       "family'));");
    pick_folder(a, share);
    ui(a,
       "await until(() => card('Your folders visible to the "
       "family')?.textContent.includes(arguments[0]), 'the family folder', 30000);",
       Json::array({share.filename().string()}));
  }));

  const fs::path received = b.downloads() / "Lumora Zadud" / "Anna" / share.filename();
  ASSERT_TRUE(steps.step("B browses and searches A's folder", [&] {
    auto t0 = Clock::now();
    ui(b, R"JS(
      await subtab('Members');
      await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === 'Anna'), 'Anna in B’s members', 60000);
      await subtab('Folders');
      const theirs = await until(() => card('Their folders'), 'the members’ folders card');
      // A person opens Anna's folders even while they still count none: opening them asks
      // for the news.
      (await until(() => [...theirs.querySelectorAll('button')].find(b => /^\d+ folders?$/.test(b.textContent.trim())), 'Anna’s folders button')).click();
      // A list asked for just before A's folder became visible comes back empty, and says
      // it will come "the next time both computers are on": a person presses Refresh.
      const listed = () => document.querySelector('.member-browser .entries');
      for (const t0 = Date.now(); !listed() && Date.now() - t0 < 120000; ) {
        await until(listed, 'the listing of A’s share', 3000).catch(() => click('Refresh', document.querySelector('.member-browser')));
      }
      await until(listed, 'the listing of A’s share', 1000);
    )JS");
    timings["first listing"] = ms_since(t0);
    auto found = ui(b, R"JS(
      const search = await until(() => document.querySelector('.member-browser input[type=search]'), 'the search field');
      type(search, 'note 1');
      await until(() => document.querySelectorAll('.member-browser .entry.file').length > 5, 'search results');
      return [...document.querySelectorAll('.member-browser .entry.file')].map(e => e.dataset.path);
    )JS");
    check(found.size() >= 10, "the search found " + found.dump());
  }));

  ASSERT_TRUE(steps.step("B downloads one file", [&] {
    ui(b, R"JS(
      const search = document.querySelector('.member-browser input[type=search]');
      type(search, 'lettre');
      const entry = await until(() => document.querySelector('.member-browser .entry.file[data-path$="lettre d’été.txt"]'), 'the letter in the results');
      await click('Download', entry);
      await until(() => entry.textContent.includes('received') || document.querySelector('.member-browser .entry.file[data-path$="lettre d’été.txt"]')?.textContent.includes('received'), 'the letter received', 60000);
    )JS");
    check(same_bytes(received / "lettre d’été.txt", share / "lettre d’été.txt"),
          "the letter in B's download folder differs");
    check(notified(notes, "“lettre d’été.txt” received from Anna"),
          "no notification of the letter");
  }));

  ASSERT_TRUE(steps.step("B downloads the whole folder", [&] {
    auto t0 = Clock::now();
    ui(b, R"JS(
      type(document.querySelector('.member-browser input[type=search]'), '');
      await click('Download everything', document.querySelector('.member-browser'));
    )JS");
    check(eventually(
              [&] {
                for (auto& f : tree.files) {
                  if (!fs::exists(received / fs::path(f))) return false;
                }
                return true;
              },
              180s),
          "not every file arrived");
    timings["folder download"] = ms_since(t0);
    for (auto& f : tree.files) {
      check(same_bytes(received / fs::path(f), share / fs::path(f)), "differs: " + f);
    }
    check(part_files(b.downloads()).empty(), "part files left behind");
    check(notified(notes, "“grand film 1.mkv” received from Anna"), "no notification of a film");
  }));

  ASSERT_TRUE(steps.step("both chat both ways", [&] {
    // Each writes in the window they are using; the other window, unfocused, notifies.
    b.focus();
    ui(b, R"JS(
      await tab('messages');
      const conv = await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes(arguments[0])), 'the group conversation');
      conv.click();
      type(await until(() => document.querySelector('.composer textarea'), 'the composer'), 'Merci Anna ! 🎉');
      await click('Send', document.querySelector('.composer'));
    )JS",
       Json::array({group}));
    ui(a,
       "await until(() => document.querySelector('#tab-messages .count')?.textContent === '1', "
       "'one unread message on the tab', 60000);");
    check(notified(notes, "Merci Anna ! 🎉"),
          "no notification of B's message (A's page has the focus: " +
              ui(a, "return document.hasFocus();").dump() +
              ", B's: " + ui(b, "return document.hasFocus();").dump() + "; X focus " +
              std::to_string(a.window()) + "/" + std::to_string(b.window()) +
              "):" + all_notes(notes));
    a.focus();
    ui(a, R"JS(
      await tab('messages');
      (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes(arguments[0])), 'the group conversation')).click();
      await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent === 'Merci Anna ! 🎉'), 'B’s message in the thread');
      type(document.querySelector('.composer textarea'), 'Avec plaisir, Ben');
      await click('Send', document.querySelector('.composer'));
    )JS",
       Json::array({group}));
    ui(b,
       "await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent "
       "=== 'Avec plaisir, Ben'), 'A’s answer', 60000);");
    check(notified(notes, "Avec plaisir, Ben"), "no notification of A's answer");
  }));

  // The same window in the dark theme, which the page switches to with the D key.
  ASSERT_TRUE(steps.step("B's conversation in the dark theme", [&] {
    ui(b, R"JS(
      document.activeElement?.blur();
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'd'}));
      await until(() => document.documentElement.classList.contains('dark'), 'the dark theme', 5000);
      await sleep(400);
    )JS");
  }));

  if (have_guest) {
    ASSERT_TRUE(steps.step("A revokes the guest's invitation while the guest reads", [&] {
      guest = std::make_unique<Guest>();
      guest->out = out / "guest-long.out";
      auto dir = out / "guest-long";
      fs::create_directories(dir);
      guest->process = std::make_unique<Process>(
          std::vector<std::string>{guest_bin, "--link", invitation, "--relay", services.relay_url(),
                                   "--trust", services.cert().string(), "--out", dir.string(),
                                   "--long", "Films/grand film 1.mkv"},
          std::map<std::string, std::string>{}, guest->out, out / "guest-long.log");
      check(eventually([&] { return guest->step("reading") || guest->failure(); }, 60s),
            "the guest's long read did not begin");
      ui(a, R"JS(
        await tab('personal');
        const row = await until(() => [...document.querySelectorAll('.invites li')].find(l => l.textContent.includes('Guest Camille')), 'the invitation row');
        await click('Revoke', row);
        await click('Revoke', await until(() => document.querySelector('.dialog'), 'the confirmation'));
      )JS");
      auto revoked_at = epoch_ms();
      check(eventually([&] { return guest->step("long-ended").has_value(); }, 20s),
            "the guest's read did not stop");
      auto ended = *guest->step("long-ended");
      auto last = ended.at("last_byte_at").get<std::int64_t>();
      timings["revocation"] = static_cast<long>(last - revoked_at);
      check(last - revoked_at < 1000,
            "bytes still came " + std::to_string(last - revoked_at) + " ms after the revocation");
    }));
  }

  ASSERT_TRUE(steps.step("B leaves the group and A's member list follows", [&] {
    ui(b, R"JS(
      await tab('family');
      await subtab('Members');
      await click('Leave the group');
      await click('Leave the group', await until(() => document.querySelector('.dialog'), 'the confirmation'));
      await until(() => !document.querySelector('.members'), 'the group gone from B', 30000);
    )JS");
    // A learns who is in the group from the directory. A person who still sees Ben opens his
    // folders, which asks for the news, and looks at the members again.
    auto t0 = Clock::now();
    ui(a, R"JS(
      await tab('family');
      await subtab('Members');
      const gone = () => ![...document.querySelectorAll('.members .strong')].find(s => s.textContent === 'Ben');
      for (const t0 = Date.now(); !gone() && Date.now() - t0 < 120000; ) {
        await subtab('Folders');
        const theirs = await until(() => card('Their folders'), 'the members’ folders card');
        const ben = [...theirs.querySelectorAll('li')].find(l => l.textContent.includes('Ben'));
        if (!ben) break;
        ben.querySelector('button')?.click();
        await sleep(2000);
        await subtab('Members');
      }
      await until(gone, 'Ben gone from A’s members', 5000);
    )JS");
    timings["leave seen by A"] = ms_since(t0);
  }));

  std::string line = "e2e timings:";
  for (auto& [k, v] : timings) line += " " + k + " " + std::to_string(v) + " ms;";
  std::printf("%s\n", line.c_str());
}

}  // namespace
}  // namespace lumora::e2e
