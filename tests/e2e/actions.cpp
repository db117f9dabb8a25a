/*
 * Drives a program's page by handing small scripts to ui, which returns a script's result as JSON
 * for conversion to a string or a list. Values from C++ travel in a JSON array and are read by
 * position as arguments[0], arguments[1] and so on, so both sides must keep the same order. The
 * scripts open the tab they need, except the folder download, which works in the member folder
 * already on screen.
 */
#include "actions.hpp"

namespace lumora::e2e {

// The links on the page are collected before the click, since afterwards nothing else tells the
// new one apart: with L1 shown before and L1 and L2 after, L2 is returned. An error line left by
// an earlier attempt has to go before the link is looked for.
std::string invite_member(Program& p, const std::string& invitee) {
  return ui(p, R"JS(
    await tab('family');
    await subtab('Members');
    const before = new Set([...document.querySelectorAll('.link-panel input.link')].map(i => i.value));
    type(await until(() => document.querySelector('.wrap-form input:not([type=email])'), 'the invitation name field'), arguments[0]);
    await click('Create the invitation');
    await until(() => !document.querySelector('.error-line'), 'the error line gone', 30000);
    return (await until(() => [...document.querySelectorAll('.link-panel input.link')].find(i => !before.has(i.value)), 'the new invitation link', 30000)).value;
  )JS",
            Json::array({invitee}))
      .get<std::string>();
}

std::string invite_member_refused(Program& p, const std::string& invitee) {
  return ui(p, R"JS(
    await tab('family');
    await subtab('Members');
    type(await until(() => document.querySelector('.wrap-form input:not([type=email])'), 'the invitation name field'), arguments[0]);
    await click('Create the invitation');
    return await until(() => document.querySelector('.error-line')?.textContent, 'the error line', 60000);
  )JS",
            Json::array({invitee}))
      .get<std::string>();
}

// Empties a search left in the box before clicking, and returns without waiting for files to
// arrive; callers watch the disk or the downloads list.
void download_everything(Program& p) {
  ui(p, R"JS(
    const search = document.querySelector('.member-browser input[type=search]');
    if (search && search.value !== '') type(search, '');
    await click('Download everything', await until(() => document.querySelector('.member-browser'), 'the member’s folder'));
  )JS");
}

// Cuts the small text up to its first " · ": "2 MB · done" under "a.txt" would give "a.txt: done".
// Text without that separator stays whole.
std::vector<std::string> download_rows(Program& p) {
  return ui(p, R"JS(
    await tab('family');
    await subtab('Downloads');
    const list = await until(() => card('Downloads'), 'the downloads card', 5000);
    return [...list.querySelectorAll('li')].map(l => l.querySelector('.strong').textContent + ': ' + l.querySelector('.small').textContent.replace(/^.*? · /, ''));
  )JS")
      .get<std::vector<std::string>>();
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

// The match is on the exact text anywhere in the thread, so a message sent earlier with the same
// words would end the wait at once.
void wait_chat(Program& p, const std::string& group, const std::string& text, int limit_ms) {
  ui(p, R"JS(
    await tab('messages');
    (await until(() => [...document.querySelectorAll('button.conv')].find(c => c.textContent.includes(arguments[0])), 'the group conversation')).click();
    await until(() => [...document.querySelectorAll('.thread .text')].find(t => t.textContent === arguments[1]), 'the message “' + arguments[1] + '” in the thread', arguments[2]);
  )JS",
     Json::array({group, text, limit_ms}));
}

// Waits for the card but not for rows in it, so a program without groups gives an empty list.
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
