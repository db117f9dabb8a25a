#include "actions.hpp"

namespace lumora::e2e {

const char* const prelude = R"JS(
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

Json ui(Program& p, const std::string& body, const Json& args) {
  return p.page().run(std::string(prelude) + body, args);
}

std::string badge_state(Program& p) {
  return ui(p, "return document.querySelector('.badge.status')?.dataset.state ?? 'none';")
      .get<std::string>();
}

void wait_online(Program& p, int limit_ms) {
  ui(p,
     "await until(() => document.querySelector('.badge.status[data-state=online]'), "
     "'the online badge', arguments[0]);",
     Json::array({limit_ms}));
}

void share_folder(Program& p, const std::filesystem::path& folder) {
  ui(p, "await tab('personal'); await click('Choose a folder');");
  pick_folder(p, folder);
  ui(p,
     "await until(() => [...document.querySelectorAll('.zadud h3')].find(h => h.textContent === "
     "arguments[0]), 'the shared folder card');",
     Json::array({folder.filename().string()}));
}

std::string make_invitation(Program& p, const std::string& share, const std::string& guest) {
  return ui(p, R"JS(
    const z = await until(() => [...document.querySelectorAll('.zadud')].find(c => c.querySelector('h3')?.textContent === arguments[0]), 'the share card');
    await click('Invite', z);
    type(await until(() => z.querySelector('.invite-form input:not([type])'), 'the name field'), arguments[1]);
    await click('Create the link', z);
    const link = await until(() => document.querySelector('.link-panel input.link'), 'the invitation link');
    return link.value;
  )JS",
            Json::array({share, guest}))
      .get<std::string>();
}

std::string invite_member(Program& p, const std::string& invitee) {
  return ui(p, R"JS(
    const name = await until(() => document.querySelector('input[aria-label="Name"], .wrap-form input:not([type=email])'), 'the invitation name field');
    type(name, arguments[0]);
    await click('Create the invitation');
    return (await until(() => document.querySelector('.link-panel input.link'), 'the family invitation link')).value;
  )JS",
            Json::array({invitee}))
      .get<std::string>();
}

std::string create_group(Program& p, const std::string& group, const std::string& me,
                         const std::string& invitee) {
  ui(p, R"JS(
    await tab('family');
    type(await until(() => document.querySelector('#group-name'), 'the group name field'), arguments[0]);
    type(document.querySelector('#group-me'), arguments[1]);
    await click('Create the group');
    const row = await until(() => [...document.querySelectorAll('.card li')].find(l => l.textContent.includes(arguments[0])), 'the new group in the list', 30000);
    await click('Members', row);
    await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === arguments[1]), arguments[1] + ' in the members', 30000);
  )JS",
     Json::array({group, me}));
  return invite_member(p, invitee);
}

void join_group(Program& p, const std::string& link) {
  ui(p, R"JS(
    await tab('family');
    type(await until(() => document.querySelector('#join-family'), 'the family code field'), arguments[0]);
    await click('Join');
    await until(() => document.querySelector('.info-line')?.textContent.includes('Welcome to'), 'the welcome line', 60000);
  )JS",
     Json::array({link}));
}

void show_to_family(Program& p, const std::filesystem::path& folder) {
  ui(p,
     "await tab('family'); await subtab('Folders'); await click('Choose a folder', "
     "card('Your folders visible to the family'));");
  pick_folder(p, folder);
  ui(p,
     "await until(() => card('Your folders visible to the "
     "family')?.textContent.includes(arguments[0]), 'the family folder', 30000);",
     Json::array({folder.filename().string()}));
}

void open_member_folders(Program& p, const std::string& member) {
  ui(p, R"JS(
    await tab('family');
    await subtab('Members');
    await until(() => [...document.querySelectorAll('.members .strong')].find(s => s.textContent === arguments[0]), arguments[0] + ' in the members', 60000);
    await subtab('Folders');
    const theirs = await until(() => card('Their folders'), 'the members’ folders card');
    // A person opens the member's folders even while they still count none: opening them
    // asks for the news.
    const row = await until(() => [...theirs.querySelectorAll('li')].find(l => l.textContent.includes(arguments[0])), arguments[0] + ' in their folders');
    (await until(() => [...row.querySelectorAll('button')].find(b => /^\d+ folders?$/.test(b.textContent.trim())), 'the folders button')).click();
    // The member's new folder reaches this computer with the next news from the directory;
    // a person who sees no list yet presses Refresh now and then.
    const listing = () => document.querySelector('.member-browser .entries');
    for (const t0 = Date.now(); !listing() && Date.now() - t0 < 120000; ) {
      for (const t1 = Date.now(); !listing() && Date.now() - t1 < 5000; ) await sleep(100);
      if (!listing()) await click('Refresh', await until(() => document.querySelector('.member-browser'), 'the member browser'));
    }
    await until(listing, 'the listing of the member’s folder', 1000);
  )JS",
     Json::array({member}));
}

void download_everything(Program& p) {
  ui(p, R"JS(
    const search = document.querySelector('.member-browser input[type=search]');
    if (search && search.value !== '') type(search, '');
    await click('Download everything', await until(() => document.querySelector('.member-browser'), 'the member’s folder'));
  )JS");
}

void send_chat(Program& p, const std::string& group, const std::string& text) {
  ui(p, R"JS(
    await tab('messages');
    (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes(arguments[0])), 'the group conversation')).click();
    type(await until(() => document.querySelector('.composer textarea'), 'the composer'), arguments[1]);
    await click('Send', document.querySelector('.composer'));
    await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent === arguments[1]), 'the message in the thread', 10000);
  )JS",
     Json::array({group, text}));
}

void wait_chat(Program& p, const std::string& group, const std::string& text, int limit_ms) {
  ui(p, R"JS(
    await tab('messages');
    (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes(arguments[0])), 'the group conversation')).click();
    await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent === arguments[1]), 'the message “' + arguments[1] + '” in the thread', arguments[2]);
  )JS",
     Json::array({group, text, limit_ms}));
}

std::vector<std::string> download_rows(Program& p) {
  return ui(p, R"JS(
    await tab('family');
    await subtab('Downloads');
    const list = await until(() => card('Downloads'), 'the downloads card', 5000);
    return [...list.querySelectorAll('li')].map(l => l.querySelector('.strong').textContent + ': ' + l.querySelector('.small').textContent.replace(/^.*? · /, ''));
  )JS")
      .get<std::vector<std::string>>();
}

std::vector<std::string> group_names(Program& p) {
  return ui(p, R"JS(
    await tab('family');
    await subtab('Groups');
    const groups = await until(() => card('Groups'), 'the groups card', 5000);
    return [...groups.querySelectorAll('li .strong')].map(s => s.textContent);
  )JS")
      .get<std::vector<std::string>>();
}

std::vector<std::string> member_names(Program& p) {
  return ui(p, R"JS(
    await tab('family');
    await subtab('Members');
    await until(() => document.querySelector('.members'), 'the member list', 5000);
    return [...document.querySelectorAll('.members .strong')].map(s => s.textContent);
  )JS")
      .get<std::vector<std::string>>();
}

}  // namespace lumora::e2e
