// What both end-to-end tests do with the windows and the files: the page helpers every script
// starts with, A's share of real files, byte comparisons, the guest's output and the
// notifications seen.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "desktop_testing.hpp"
#include "harness.hpp"

namespace lumora::e2e {

using Clock = std::chrono::steady_clock;

// Helpers every page script starts with: wait for what a person would see, click a button
// by its text, type into a field as the keyboard would (value, then the input event).
inline constexpr const char* prelude = R"JS(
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

inline Json ui(Program& p, const std::string& body, const Json& args = Json::array()) {
  return p.page().run(std::string(prelude) + body, args);
}

// A's share: a few large files, many small ones, nested folders, names in several scripts.
struct Tree {
  std::vector<std::string> files;  // relative paths
  std::uint64_t bytes = 0;
};

inline Tree make_share(const fs::path& root, int films = 3, std::size_t film_size = 24u << 20) {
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
  for (int i = 1; i <= films; ++i) put("Films/grand film " + std::to_string(i) + ".mkv", film_size);
  const std::vector<std::string> folders = {"Été à Noël", "Straße",    "日本語の写真",
                                            "Ελληνικά",   "Кириллица", "Fête 🎉/deeper/deepest"};
  for (int i = 0; i < 300; ++i) {
    auto& dir = folders[static_cast<std::size_t>(i) % folders.size()];
    put(dir + "/note " + std::to_string(i) + ".txt", 100 + static_cast<std::size_t>(i) * 37);
  }
  put("lettre d’été.txt", 5000);
  return t;
}

inline bool same_bytes(const fs::path& a, const fs::path& b) {
  return fs::exists(a) && fs::exists(b) && fs::file_size(a) == fs::file_size(b) &&
         read_text(a) == read_text(b);
}

// Files under `dir` whose name says they are not finished.
inline std::vector<std::string> part_files(const fs::path& dir) {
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
inline bool notified(testing::NotificationServer& notes, const std::string& text,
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

inline std::string all_notes(testing::NotificationServer& notes) {
  std::string out;
  for (auto& n : notes.wait_for(SIZE_MAX, 0ms)) {
    // One per file downloaded: hundreds, and not what is looked for.
    if (n.body.find(" received from ") == std::string::npos)
      out += "\n  " + n.summary + ": " + n.body;
  }
  return out;
}

inline long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Removes the large file trees of a run when the test ends, however it ends; the logs and
// screenshots stay.
struct Cleanup {
  std::vector<fs::path> dirs;
  ~Cleanup() {
    std::error_code ec;
    for (auto& d : dirs) fs::remove_all(d, ec);
  }
};

inline void wait_online(Program& p) {
  ui(p,
     "await until(() => document.querySelector('.badge.status[data-state=online]'), 'the online "
     "badge', 90000);");
}

// The organizer founds `group` under the name `me` and makes an invitation for `who`; returns
// the invitation link the page shows.
inline std::string found_group(Program& a, const std::string& group, const std::string& me,
                               const std::string& who) {
  return ui(a, R"JS(
      await tab('family');
      type(await until(() => document.querySelector('#group-name'), 'the group name field'), arguments[0]);
      type(document.querySelector('#group-me'), arguments[1]);
      await click('Create the group');
      const row = await until(() => [...document.querySelectorAll('.card li')].find(l => l.textContent.includes(arguments[0])), 'the new group in the list', 30000);
      await click('Members', row);
      await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === arguments[1]), 'the organizer in the members', 30000);
      type(await until(() => document.querySelector('.wrap-form input:not([type=email])'), 'the invitation name field'), arguments[2]);
      await click('Create the invitation');
      return (await until(() => document.querySelector('.link-panel input.link'), 'the family invitation link')).value;
    )JS",
            Json::array({group, me, who}))
      .get<std::string>();
}

// The invited member pastes the link into the family code field and joins.
inline void join(Program& b, const std::string& link) {
  ui(b, R"JS(
      await tab('family');
      type(await until(() => document.querySelector('#join-family'), 'the family code field'), arguments[0]);
      await click('Join');
      await until(() => document.querySelector('.info-line')?.textContent.includes('Welcome to'), 'the welcome line', 60000);
    )JS",
     Json::array({link}));
}

// The member makes `folder` visible to the family through the folder dialog.
inline void show_to_family(Program& a, const fs::path& folder) {
  ui(a,
     "await tab('family'); await subtab('Folders'); await click('Choose a folder', card('Your "
     "folders visible to the family'));");
  pick_folder(a, folder);
  ui(a,
     "await until(() => card('Your folders visible to the "
     "family')?.textContent.includes(arguments[0]), 'the family folder', 30000);",
     Json::array({folder.filename().string()}));
}

// Opens `member`'s folders and waits for the listing of their only share.
inline void open_listing(Program& b, const std::string& member) {
  ui(b, R"JS(
      await tab('family');
      await subtab('Members');
      await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === arguments[0]), 'the member in the list', 60000);
      await subtab('Folders');
      const theirs = await until(() => card('Their folders'), 'the members’ folders card');
      // A person opens the folders even while they still count none: opening them asks for
      // the news.
      const row = await until(() => [...theirs.querySelectorAll('li')].find(l => l.textContent.includes(arguments[0])), 'the member’s row');
      (await until(() => [...row.querySelectorAll('button')].find(b => /^\d+ folders?$/.test(b.textContent.trim())), 'the folders button')).click();
      // A list asked for just before the folder became visible comes back empty, and says it
      // will come "the next time both computers are on": a person presses Refresh.
      const listed = () => document.querySelector('.member-browser .entries');
      for (const t0 = Date.now(); !listed() && Date.now() - t0 < 120000; ) {
        await until(listed, 'the listing of the share', 3000).catch(() => click('Refresh', document.querySelector('.member-browser')));
      }
      await until(listed, 'the listing of the share', 1000);
    )JS",
     Json::array({member}));
}

}  // namespace lumora::e2e
