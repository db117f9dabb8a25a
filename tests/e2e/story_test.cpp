// The whole product as its users meet it: A shares a folder of real files and invites a guest,
// whose browser lists, searches and downloads; A founds a family group, B joins it with the
// pasted link, browses A's folder, downloads a file and then all of it; both chat; A revokes
// the guest's invitation while the guest reads; B leaves and A's member list follows. Every
// step is done through the windows' own pages and checked on screen and on disk.
#include "core/testing/testing.hpp"
#include "people.hpp"

namespace lumora::e2e {
namespace {

// The steps form one chain: each lambda captures the locals by reference and builds on what
// earlier ones left in the windows and on disk. A step that fails makes ASSERT_TRUE return from
// the test at once, and the destructors of the locals still run.
TEST(Story, TwoProgramsAGuestARelayAndTheDirectory) {
  const fs::path out = LUMORA_E2E_OUT;
  // Starts from an empty tree, so that nothing an earlier run left here can be taken for a result
  // of this one.
  fs::remove_all(out);
  fs::create_directories(out);
  testing::NotificationServer notes;
  // Declared before the programs and the steps that are built from it, so it is destroyed after
  // them.
  Services services(out / "services");
  Program a("A", out, services), b("B", out, services);
  Steps steps(out / "shots", {&a, &b}, services);
  const fs::path share = out / "shared" / "Famille Müller";
  Tree tree = make_share(share);
  // Being declared after the programs, this is destroyed before them. The guest declared further
  // down goes first of all, so its process object is gone before its folders are removed.
  Cleanup cleanup{
      {out / "shared", b.downloads(), a.downloads(), out / "guest-files", out / "guest-long"}};
  // The guest is optional: with an empty path or a missing binary, its first visit and the
  // revocation step are left out, and the two programs still go through the other steps.
  const std::string guest_bin = LUMORA_E2E_GUEST;
  const bool have_guest = !guest_bin.empty() && fs::exists(guest_bin);
  std::map<std::string, long> timings;
  std::string invitation, family_link, group = "Les Müller 🏡";

  // Both programs are started before the first wait, so B does not have to wait for A's badge.
  // Each badge may take up to 90 s.
  ASSERT_TRUE(steps.step("both programs start online on the local relay", [&] {
    a.start();
    b.start();
    wait_online(a);
    wait_online(b);
  }));

  ASSERT_TRUE(steps.step("A shares a folder through the folder dialog", [&] {
    // The script ends with the click, because the folder dialog is answered from here by
    // pick_folder and not from the page. A second script then waits for the card titled with the
    // last part of the path, "Famille Müller".
    ui(a, "await tab('personal'); await click('Choose a folder');");
    pick_folder(a, share);
    ui(a,
       "await until(() => [...document.querySelectorAll('.zadud h3')].find(h => h.textContent === "
       "arguments[0]), 'the shared folder card');",
       Json::array({share.filename().string()}));
  }));

  ASSERT_TRUE(steps.step("A makes an invitation link", [&] {
    // The link is kept for the whole test: the first guest opens it, and the revocation step opens
    // it again with a second guest.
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
    // The link has to begin with the address of this run's own relay, followed by the # that
    // starts a URL fragment. A link to another relay stops the test here and not later in the
    // guest.
    check(invitation.starts_with(services.relay_url() + "/#"),
          "the link names the instance: " + invitation);
  }));

  // Held at test level so that it outlives the step that fills it. The revocation step puts a new
  // guest in its place, with its own output file.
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
      // An error line or the end of the process stops the wait as well, so a guest that fails
      // early is reported at once and not after 90 s.
      check(eventually(
                [&] { return guest->step("got") || guest->failure() || !guest->process->alive(); },
                90s),
            "the guest did not finish");
      // The guest's own error is thrown first, since it says more than a missing "got" line. If
      // neither was printed, the message carries the guest's log.
      if (auto f = guest->failure()) throw Failed("the guest failed: " + f->dump());
      auto got = guest->step("got");
      check(got.has_value(), "the guest got nothing: " + read_text(out / "guest.log"));
      timings["guest"] = ms_since(t0);
      check(same_bytes(got->at("file").get<std::string>(), share / "lettre d’été.txt"),
            "the guest's file differs from A's");
      // The search and the listing are looked up without another wait, so the guest must print
      // both lines before "got".
      auto searched = guest->step("searched");
      check(searched && !searched->at("entries").empty(), "the guest's search found nothing");
      // The text matches numbers that begin with 1 as well: note 1, notes 10 to 19 and notes 100
      // to 199, which makes 111 of the 300.
      for (auto& e : searched->at("entries")) {
        check(e.at("name").get<std::string>().find("note 1") != std::string::npos,
              "the guest's search found " + e.dump());
      }
      auto listed = guest->step("listed");
      // make_share leaves eight entries at the top: Films, the letter and six folders. "Fête
      // 🎉/deeper/deepest" counts once, as "Fête 🎉". A change to the top level of the tree must
      // change this number too.
      check(listed && listed->at("entries").size() == 8,
            "the guest's listing: " + (listed ? listed->dump() : "none"));
      // A sees the guest in its header.
      ui(a,
         "await until(() => [...document.querySelectorAll('.chip-name')].find(c => c.textContent "
         "=== 'Guest Camille'), 'the guest in the header', 20000);");
    }));
  }

  ASSERT_TRUE(steps.step("A creates a family group and invites B", [&] {
    // These two names come back later: B's downloads are filed under Anna, and the last step looks
    // for Ben in A's list.
    family_link = found_group(a, group, "Anna", "Ben");
    check(!family_link.empty(), "no family invitation link");
  }));

  ASSERT_TRUE(steps.step("B joins with the pasted link", [&] {
    auto t0 = Clock::now();
    join(b, family_link);
    timings["join"] = ms_since(t0);
  }));

  ASSERT_TRUE(steps.step("A shows its folder to the family", [&] { show_to_family(a, share); }));

  // Downloads keep the relative paths of the share under the member's name and the share's name,
  // so a path from tree.files can be appended both here and to share.
  const fs::path received = b.downloads() / "Lumora Zadud" / "Anna" / share.filename();
  ASSERT_TRUE(steps.step("B browses and searches A's folder", [&] {
    auto t0 = Clock::now();
    open_listing(b, "Anna");
    timings["first listing"] = ms_since(t0);
    // The top of the share holds a single file, the letter, so more than five file entries means
    // that search results have replaced the plain listing.
    auto found = ui(b, R"JS(
      const search = await until(() => document.querySelector('.member-browser input[type=search]'), 'the search field');
      type(search, 'note 1');
      await until(() => document.querySelectorAll('.member-browser .entry.file').length > 5, 'search results');
      return [...document.querySelectorAll('.member-browser .entry.file')].map(e => e.dataset.path);
    )JS");
    // There are 111 matching notes, but ten are enough here, so the check does not depend on the
    // page listing every match.
    check(found.size() >= 10, "the search found " + found.dump());
  }));

  ASSERT_TRUE(steps.step("B downloads one file", [&] {
    // The row is looked up again by its path while waiting, because the page may replace the
    // element after the click and the old one would then never change. The path is matched by its
    // end, whatever stands before the file name.
    ui(b, R"JS(
      const search = document.querySelector('.member-browser input[type=search]');
      type(search, 'lettre');
      const entry = await until(() => document.querySelector('.member-browser .entry.file[data-path$="lettre d’été.txt"]'), 'the letter in the results');
      await click('Download', entry);
      await until(() => entry.textContent.includes('received') || document.querySelector('.member-browser .entry.file[data-path$="lettre d’été.txt"]')?.textContent.includes('received'), 'the letter received', 60000);
    )JS");
    // Compared without waiting, so the page must say "received" no earlier than the finished file
    // is in place.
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
    // The poll tests only that the 304 paths exist, which is cheap to repeat over about 77 MB. The
    // bytes are compared once, afterwards, so a file that appeared under its final name before it
    // was complete could fail there.
    check(eventually(
              [&] {
                for (auto& f : tree.files) {
                  if (!fs::exists(received / fs::path(f))) return false;
                }
                return true;
              },
              180s),
          "not every file arrived");
    // Taken before the comparisons, so that reading both trees back does not count as download
    // time.
    timings["folder download"] = ms_since(t0);
    for (auto& f : tree.files) {
      check(same_bytes(received / fs::path(f), share / fs::path(f)), "differs: " + f);
    }
    // Checked once all the final names exist: a part file still present now would be a leftover or
    // a second copy under way.
    check(part_files(b.downloads()).empty(), "part files left behind");
    check(notified(notes, "“grand film 1.mkv” received from Anna"), "no notification of a film");
    // The downloads view lists the latest files, each received.
    ui(b, R"JS(
      await subtab('Downloads');
      await until(() => { const l = [...document.querySelectorAll('.downloads li')]; return l.length > 0 && l.every(i => i.textContent.includes('received')); }, 'the received files in the downloads view', 30000);
    )JS");
  }));

  ASSERT_TRUE(steps.step("both chat both ways", [&] {
    // Each writes in the window they are using; the other window, unfocused, notifies.
    b.focus();
    // B writes first. A has not opened its messages yet, so the message stays unread there and the
    // count on A's tab must be exactly 1.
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
    // The failure text gathers what decides whether a notification appears: the focus as each page
    // sees it, both window ids and the notifications received, without those for downloaded files.
    check(notified(notes, "Merci Anna ! 🎉"),
          "no notification of B's message (A's page has the focus: " +
              ui(a, "return document.hasFocus();").dump() +
              ", B's: " + ui(b, "return document.hasFocus();").dump() + "; X focus " +
              std::to_string(a.window()) + "/" + std::to_string(b.window()) +
              "):" + all_notes(notes));
    // The focus moves to A before it answers, which leaves B's window unfocused for the
    // notification checked at the end of the step.
    a.focus();
    ui(a, R"JS(
      await tab('messages');
      (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes(arguments[0])), 'the group conversation')).click();
      await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent === 'Merci Anna ! 🎉'), 'B’s message in the thread');
      type(document.querySelector('.composer textarea'), 'Avec plaisir, Ben');
      await click('Send', document.querySelector('.composer'));
    )JS",
       Json::array({group}));
    // B still has the conversation open from its own message, so the answer is awaited in the
    // thread without another click.
    ui(b,
       "await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent "
       "=== 'Avec plaisir, Ben'), 'A’s answer', 60000);");
    check(notified(notes, "Avec plaisir, Ben"), "no notification of A's answer");
  }));

  // The same window in the dark theme, which the page switches to with the D key.
  ASSERT_TRUE(steps.step("B's conversation in the dark theme", [&] {
    // The composer may still hold the focus after the last message, so it is blurred before the
    // key event goes to the window. The step ends 400 ms after the dark class appears, not at
    // once.
    ui(b, R"JS(
      document.activeElement?.blur();
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'd'}));
      await until(() => document.documentElement.classList.contains('dark'), 'the dark theme', 5000);
      await sleep(400);
    )JS");
  }));

  if (have_guest) {
    ASSERT_TRUE(steps.step("A revokes the guest's invitation while the guest reads", [&] {
      // The new guest gets another output file because step() returns the first line with a given
      // name; lines from the first visit must not answer for this one.
      guest = std::make_unique<Guest>();
      guest->out = out / "guest-long.out";
      auto dir = out / "guest-long";
      fs::create_directories(dir);
      guest->process = std::make_unique<Process>(
          std::vector<std::string>{guest_bin, "--link", invitation, "--relay", services.relay_url(),
                                   "--trust", services.cert().string(), "--out", dir.string(),
                                   "--long", "Films/grand film 1.mkv"},
          std::map<std::string, std::string>{}, guest->out, out / "guest-long.log");
      // The revocation has to fall inside the read, so A does not touch the invitation until the
      // guest says that it is reading.
      check(eventually([&] { return guest->step("reading") || guest->failure(); }, 60s),
            "the guest's long read did not begin");
      // The time is taken in the page just before the confirming click, so a delay in that click
      // counts against the limit below. It is in milliseconds since the epoch, and the guest's
      // times must use the same scale to be subtracted.
      auto revoked_at = ui(a, R"JS(
        await tab('personal');
        const row = await until(() => [...document.querySelectorAll('.invites li')].find(l => l.textContent.includes('Guest Camille')), 'the invitation row');
        await click('Revoke', row);
        const dialog = await until(() => document.querySelector('.dialog'), 'the confirmation');
        const at = Date.now();
        await click('Revoke', dialog);
        await until(() => ![...document.querySelectorAll('.invites li')].find(l => l.textContent.includes('Guest Camille')), 'the invitation gone from the card', 10000);
        return at;
      )JS")
                            .get<std::int64_t>();
      check(eventually([&] { return guest->step("long-ended").has_value(); }, 20s),
            "the guest's read did not stop");
      auto ended = *guest->step("long-ended");
      auto last = ended.at("last_byte_at").get<std::int64_t>();
      timings["revocation to end"] =
          static_cast<long>(ended.at("ended_at").get<std::int64_t>() - revoked_at);
      // The time check alone is not enough. If the film had finished 300 ms before the click, the
      // difference would be -300 and would pass, so the read must also have ended short of the
      // full size.
      check(ended.at("bytes").get<std::uint64_t>() < ended.at("size").get<std::uint64_t>(),
            "the whole film came through: " + ended.dump());
      timings["revocation to last byte"] = static_cast<long>(last - revoked_at);
      // Bytes already on their way are allowed for less than one second: 400 ms passes, 1000 ms
      // fails. The end of the read, ended_at, is recorded but has no limit of its own.
      check(last - revoked_at < 1000,
            "bytes still came " + std::to_string(last - revoked_at) + " ms after the revocation");
    }));
  }

  ASSERT_TRUE(steps.step("B leaves the group and A's member list follows", [&] {
    // Both buttons carry the same text. The second click is confined to the dialog, or it would
    // find the page's button again.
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
    // Each round opens Ben's folders to ask for the news, waits two seconds and goes back to
    // Members before testing again, since gone reads the names of that view. New rounds stop after
    // 120 s.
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

  // Reached only when the steps before it passed. The map sorts by name, so "first listing" is
  // printed before "join" although it happened later, and without a guest its entries are absent.
  std::string line = "e2e timings:";
  for (auto& [k, v] : timings) line += " " + k + " " + std::to_string(v) + " ms;";
  std::printf("%s\n", line.c_str());
}

// The window answers WebDriver only when the program was started with --automation: the
// control port must not open by itself, even with the inspector's variable set.
TEST(Automation, OnlyWithItsArgument) {
  // A folder of its own, so clearing it does not remove the logs and screenshots of the other
  // test.
  const fs::path out = fs::path(LUMORA_E2E_OUT).parent_path() / "automation";
  fs::remove_all(out);
  fs::create_directories(out);
  const int inspector = core::testing::free_tcp_port(),
            driver_port = core::testing::free_tcp_port();
  // Started without arguments, so without --automation, while the inspector's variable names a
  // port. The driver below is given the same port as its target, which leaves the missing argument
  // as the reason for a refusal.
  Process program({LUMORA_ZADUD},
                  {{"LUMORA_HOME", (out / "data").string()},
                   {"HOME", out.string()},
                   {"XDG_CONFIG_HOME", (out / "config").string()},
                   {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)}},
                  out / "program.log", out / "program.log");
  Process driver(
      {"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(driver_port),
       "--target=127.0.0.1:" + std::to_string(inspector)},
      {}, out / "webdriver.log", out / "webdriver.log");
  WebDriver page(driver_port);
  // The driver must answer and the window must exist before the attempt. Otherwise a failed
  // session could merely mean that one of them had not started yet.
  ASSERT_TRUE(eventually([&] { return page.ready(); }, 20s)) << read_text(out / "webdriver.log");
  ASSERT_TRUE(
      eventually([&] { return !testing::x11::find("Lumora Zadud", program.pid()).empty(); }, 60s))
      << read_text(out / "program.log");
  // Here success is the bad outcome: a session is tried repeatedly for 10 s, with 3 s for each
  // request to create one, and an exception counts as refused.
  bool opened = eventually(
      [&] {
        try {
          page.open(3s);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
  EXPECT_FALSE(opened) << "a WebDriver session drove a window started without --automation";
  // A program that had crashed would refuse the session as well, so it must still be running.
  EXPECT_TRUE(program.alive());
}

}  // namespace
}  // namespace lumora::e2e
