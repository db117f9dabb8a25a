// The back end's own answers (the bare `<command>.json` fixtures its tests write), whatever
// they hold: every tab shows the names they carry, and nothing fails on the way.
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { Bridge, done, fixture, open, servePages } from "./harness";

let origin = "";
servePages((o) => (origin = o));

const have = (name: string) => existsSync(resolve(__dirname, `../fixtures/${name}.json`));
const snapshots = ["snapshot", "snapshot.family", "snapshot.empty"].filter(have);
type Snap = Record<string, any>;

describe.each(snapshots)("the page on %s", (name) => {
  const snap = fixture(name) as Snap;
  const groups: Snap[] = snap.family.groups;
  const bridge = () => new Bridge("main").answer("snapshot", snap);

  test("the personal tab shows its shares and invitations", async () => {
    const o = await open(origin, bridge());
    const { page } = o;
    await page.locator("h1 small").waitFor();
    const shown = (snap.shares as Snap[]).filter((z) => !z.family || z.invites.length > 0);
    expect(await page.locator(".card.zadud").count()).toBe(shown.length);
    for (const z of shown) {
      const card = page.locator(".card.zadud", { has: page.getByRole("heading", { name: z.name, exact: true }) });
      for (const inv of z.invites) expect(await card.locator(".invites").innerText()).toContain(inv.name);
    }
    if (shown.length > 0 && have("create_invite")) {
      const made = fixture("create_invite") as Snap;
      await page.locator(".card.zadud").first().getByRole("button", { name: "Invite" }).click();
      await page.getByRole("button", { name: "Create the link" }).click();
      await page.locator(".link-panel").waitFor();
      expect(await page.locator(".link-panel input.link").inputValue()).toBe(made.link);
      expect(await page.locator(".link-panel .qr svg").count()).toBe(1);
    }
    await done(o);
  });

  test("the family tab shows every group and its members", async () => {
    const o = await open(origin, bridge(), { storage: { "lumora-tab": "family" } });
    const { page } = o;
    await page.locator(".subtabs").waitFor();
    if (groups.length === 0) {
      await page.getByRole("heading", { name: "Create a family group" }).waitFor();
    }
    for (const g of groups) {
      await page.getByRole("tab", { name: "Groups" }).click();
      await page.locator(".list li", { hasText: g.name }).getByRole("button", { name: "Members" }).click();
      const members = page.locator(".members");
      // A group without members has an empty list, which takes no room and so never shows.
      await members.waitFor({ state: "attached" });
      for (const m of g.members as Snap[]) expect(await members.innerText()).toContain(m.name);
      const other = (g.members as Snap[]).find((m) => !m.me && m.shares.length > 0);
      if (other && have("family_list")) {
        await page.locator(".members > li", { hasText: other.name }).first().getByRole("button", { name: /folder/ }).click();
        const browser = page.locator(".member-browser");
        await browser.waitFor();
        if (other.shares.length > 1) await browser.getByRole("button", { name: other.shares[0].name }).click();
        for (const e of fixture("family_list") as Snap[]) await browser.getByText(e.name, { exact: false }).first().waitFor();
      }
    }
    await page.getByRole("tab", { name: "Downloads" }).click();
    const items = page.locator(".downloads > li");
    expect(await items.count()).toBe(Math.min(5, snap.family.downloads.length));
    await done(o);
  });

  test("the messages tab lists a conversation per group with others", async () => {
    const o = await open(origin, bridge(), { storage: { "lumora-tab": "messages" } });
    const { page } = o;
    const withOthers = groups.filter((g) => (g.members as Snap[]).some((m) => !m.me));
    if (withOthers.length === 0) {
      await page.getByRole("heading", { name: "No conversation yet" }).waitFor();
    } else {
      await page.locator(".conv").first().waitFor();
      for (const g of withOthers) expect(await page.locator(`.conv[data-conv="${g.code}"]`).count()).toBe(1);
      await page.locator(".thread").waitFor();
    }
    await done(o);
  });

  test("the settings tab shows the instance and the switch as they stand", async () => {
    const o = await open(origin, bridge(), { storage: { "lumora-tab": "settings" } });
    const { page } = o;
    await page.locator("#language").waitFor();
    expect(await page.getByRole("switch").isChecked()).toBe(snap.autostart);
    if (snap.instance !== null) expect(await page.locator("#instance").inputValue()).toBe(snap.instance.replace(/^https:\/\//, ""));
    await done(o);
  });
});
