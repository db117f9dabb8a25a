import { describe, expect, test } from "vitest";
import { Bridge, done, fixture, open, servePages, snapshotWith } from "./harness";

let origin = "";
servePages((o) => (origin = o));

const ANN = "b1".repeat(32);
const BOB = "c2".repeat(32);
const family = { storage: { "lumora-tab": "family" } };

describe("the family tab", () => {
  test("with no group it opens on the groups view; creating sends the names as typed", async () => {
    const bridge = new Bridge().answer("snapshot", fixture("snapshot.nofamily"));
    const o = await open(origin, bridge, family);
    const { page } = o;
    await page.getByRole("heading", { name: "Create a family group" }).waitFor();
    const create = page.getByRole("button", { name: "Create the group" });
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel("Group name").fill("The Millers ");
    await page.getByLabel("Your name in the group").fill("   ");
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel("Your name in the group").fill(" Anna");
    await create.click();
    await expect.poll(() => bridge.named("family_create")).toEqual([{ name: "family_create", args: { name: "The Millers ", me: " Anna" } }]);
    // The fields keep their text.
    expect(await page.getByLabel("Group name").inputValue()).toBe("The Millers ");
    expect(await page.getByLabel("Group name").getAttribute("maxlength")).toBe("40");
    await done(o);
  });

  test("an invitation link pasted into either join field fills both, and joining empties them", async () => {
    const bridge = new Bridge().answer("snapshot", fixture("snapshot.nofamily"));
    const o = await open(origin, bridge, family);
    const { page } = o;
    const fam = page.getByLabel("Family code");
    const inv = page.getByLabel("Invitation code");
    await inv.fill("https://zadud.example.org/family#K7Q2M-X9TBE/R4WD-8NPA");
    expect(await fam.inputValue()).toBe("K7Q2M-X9TBE");
    expect(await inv.inputValue()).toBe("R4WD-8NPA");
    await fam.fill(" K7Q2M-X9TBE");
    await page.getByRole("button", { name: "Join", exact: true }).click();
    await expect.poll(() => bridge.named("family_join")).toEqual([{ name: "family_join", args: { input: "K7Q2M-X9TBE R4WD-8NPA" } }]);
    await page.getByText("Welcome to “Cousins”!").waitFor();
    expect(await fam.inputValue()).toBe("");
    expect(await inv.inputValue()).toBe("");
    await done(o);
  });

  test("a failed join keeps both fields and shows the service's text", async () => {
    const bridge = new Bridge().answer("snapshot", fixture("snapshot.nofamily")).fail("family_join", "invitation already used");
    const o = await open(origin, bridge, family);
    const { page } = o;
    await page.getByLabel("Family code").fill("K7Q2M-X9TBE");
    await page.getByLabel("Invitation code").fill("R4WD-8NPA");
    await page.getByRole("button", { name: "Join", exact: true }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("invitation already used");
    expect(await page.getByLabel("Family code").inputValue()).toBe("K7Q2M-X9TBE");
    await done(o);
  });

  test("members and their statuses: this computer, online, seen some time ago, offline", async () => {
    const snap = snapshotWith((s) => {
      s.family.groups[0].members[2].seen = Math.floor(Date.now() / 1000) - 3 * 3600;
    });
    const o = await open(origin, new Bridge().answer("snapshot", snap), family);
    const { page } = o;
    const rows = page.locator(".members > li");
    await rows.first().waitFor();
    const text = await rows.allInnerTexts();
    expect(text[0]).toMatch(/Me · organizer\s*this computer/);
    expect(text[1]).toMatch(/Ann\s*online/);
    expect(text[2]).toMatch(/Bob\s*offline, seen 3 hr\. ago/);
    expect(text[3]).toMatch(/Cy\s*offline\b/);
    expect(text[3]).not.toMatch(/seen/);
    // The organizer may remove the others, not this computer.
    expect(await rows.nth(0).getByRole("button", { name: "Remove" }).count()).toBe(0);
    await rows.nth(2).getByRole("button", { name: "Remove" }).click();
    expect(await page.getByRole("alertdialog").getByRole("heading").textContent()).toBe("Remove “Bob” from the group?");
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => o.bridge.named("family_remove")).toEqual([{ name: "family_remove", args: { family: "K7Q2M-X9TBE", node: BOB } }]);
    // The organizer deletes the group rather than leaving it.
    await page.getByRole("button", { name: "Delete the group" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete the group" }).click();
    await expect.poll(() => o.bridge.named("family_leave")).toEqual([{ name: "family_leave", args: { family: "K7Q2M-X9TBE" } }]);
    await done(o);
  });

  test("this computer's folders unfold in place; stopping follows the share's other uses", async () => {
    const snap = snapshotWith((s) => {
      s.shares.push({ id: "Two1", name: "Shared twice", path: "/home/me/Two", family: true, groups: ["K7Q2M-X9TBE", "OTHER-GROUP1"], invites: [] });
    });
    const o = await open(origin, new Bridge().answer("snapshot", snap), family);
    const { page, bridge } = o;
    const me = page.locator(".members > li").first();
    await me.getByRole("button", { name: "3 folders" }).click();
    const nested = me.locator(".nested li");
    expect(await nested.locator(".strong").allTextContents()).toEqual(["Family recipes", "Music", "Shared twice"]);
    const stop = async (i: number) => {
      await nested.nth(i).getByRole("button", { name: "Stop sharing" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Stop sharing" }).click();
      await expect.poll(() => page.getByRole("alertdialog").count()).toBe(0);
    };
    await stop(0);
    await stop(1);
    await stop(2);
    expect(bridge.named("remove_zadud")).toEqual([{ name: "remove_zadud", args: { id: "Recipes1" } }]);
    expect(bridge.named("family_set_visible").map((c) => c.args)).toEqual([
      { zadud: "Music123", family: "K7Q2M-X9TBE", visible: false },
      { zadud: "Two1", family: "K7Q2M-X9TBE", visible: false },
    ]);
    await done(o);
  });

  test("pending invitations and a new one with its panel", async () => {
    const o = await open(origin, new Bridge(), family);
    const { page, bridge } = o;
    const card = page.locator(".card", { has: page.getByRole("heading", { name: "Invite someone" }) });
    const rows = card.locator("li");
    await rows.first().waitFor();
    const text = await rows.allInnerTexts();
    expect(text[0]).toMatch(/Dora\s*sent\s*dora@example\.org · valid until/);
    expect(text[1]).toMatch(/Eli\s*pending\s*valid until/);
    expect(text[2]).toMatch(/Fay\s*expired/);
    expect(text[2]).not.toMatch(/valid until/);
    await card.getByPlaceholder("First name").fill("Dora ");
    await card.getByPlaceholder("Email (optional)").fill("  ");
    await card.getByRole("button", { name: "Create the invitation" }).click();
    await expect.poll(() => bridge.named("family_invite")).toEqual([
      { name: "family_invite", args: { family: "K7Q2M-X9TBE", name: "Dora ", email: null } },
    ]);
    const panel = card.locator(".link-panel");
    await panel.waitFor();
    expect(await panel.getByRole("heading").textContent()).toBe("The invitation for “Dora” is ready!");
    expect(await panel.innerText()).toContain("Invitation sent by email to dora@example.org.");
    expect(await panel.innerText()).toContain("Family code K7Q2M-X9TBE · invitation code R4WD-8NPA");
    expect(await panel.locator(".qr svg").count()).toBe(1);
    expect(await card.getByPlaceholder("First name").inputValue()).toBe("");
    await rows.nth(1).getByRole("button", { name: "Resend" }).click();
    await expect.poll(() => bridge.named("family_invite").length).toBe(2);
    expect(bridge.named("family_invite")[1].args).toEqual({ family: "K7Q2M-X9TBE", name: "Eli", email: null });
    await rows.nth(2).getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => bridge.named("family_cancel_invite")).toEqual([{ name: "family_cancel_invite", args: { family: "K7Q2M-X9TBE", name: "Fay" } }]);
    await done(o);
  });

  test("a mail the service could not send shows its reason", async () => {
    const made = { ...(fixture("family_invite.home") as object), mail_error: "mailbox unavailable" };
    const o = await open(origin, new Bridge().answer("family_invite", made), family);
    const card = o.page.locator(".card", { has: o.page.getByRole("heading", { name: "Invite someone" }) });
    await card.getByPlaceholder("First name").fill("Dora");
    await card.getByPlaceholder("Email (optional)").fill(" dora@example.org ");
    await card.getByRole("button", { name: "Create the invitation" }).click();
    await card.locator(".link-panel .error-text").waitFor();
    expect(await card.locator(".link-panel .error-text").textContent()).toBe("mailbox unavailable");
    expect(o.bridge.named("family_invite")[0].args.email).toBe("dora@example.org");
    await done(o);
  });

  test("the member browser: refresh on opening, one share opened at once, paths, search and downloads", async () => {
    const bridge = new Bridge().answer("snapshot", fixture("snapshot.twogroups"));
    const o = await open(origin, bridge, family);
    const { page } = o;
    // Two groups: a switcher; Ann's row opens her folders in the folders view.
    await page.locator(".group-switcher").waitFor();
    await page.locator(".members > li", { hasText: "Ann" }).getByRole("button", { name: "1 folder" }).click();
    const browser = page.locator(".member-browser");
    await browser.getByRole("heading", { name: "Ann’s folders" }).waitFor();
    await expect.poll(() => bridge.named("family_refresh").length).toBe(1);
    await expect.poll(() => bridge.named("family_list").map((c) => c.args)).toEqual([{ node: ANN, zadud: "AnnPhotos1", path: "" }]);
    const entry = (path: string) => browser.locator(`li.entry.file[data-path="${path}"]`);
    await entry("beach.jpg").waitFor();
    // A finished and a newer waiting item: the newer one decides.
    expect(await entry("beach.jpg").getByRole("button").textContent()).toBe("Cancel");
    expect(await entry("beach.jpg").innerText()).toContain("waiting for Ann's computer");
    expect(await entry("sea.jpg").locator("[role=progressbar]").getAttribute("aria-valuenow")).toBe("25");
    expect(await entry("sea.jpg").innerText()).toMatch(/250 B \/ 1000 B · 0 B\/s/);
    await entry("empty.txt").getByRole("button", { name: "Download" }).click();
    await expect.poll(() => bridge.named("family_download").map((c) => c.args)).toEqual([{ node: ANN, zadud: "AnnPhotos1", path: "empty.txt" }]);
    await browser.getByRole("button", { name: "Download everything" }).click();
    await expect.poll(() => bridge.named("family_download").length).toBe(2);
    expect(bridge.named("family_download")[1].args.path).toBe("");
    // Into a folder, then back to the share's root through the path bar.
    await browser.getByRole("button", { name: "📁 2026" }).click();
    await expect.poll(() => bridge.named("family_list").at(-1)?.args.path).toBe("2026");
    await browser.getByRole("button", { name: "Download this folder" }).waitFor();
    await browser.getByRole("button", { name: "Photos", exact: true }).click();
    await expect.poll(() => bridge.named("family_list").at(-1)?.args.path).toBe("");
    await browser.getByRole("searchbox").fill("  beach ");
    await expect.poll(() => bridge.named("family_search").map((c) => c.args.query)).toContain("beach");
    await browser.getByText("2026/summer/beach.jpg").waitFor();
    await done(o);
  });

  test("failed listings show an empty list; an offline member's downloads wait", async () => {
    const snap = snapshotWith((s) => {
      s.family.groups[0].members[1].online = false;
    }, "snapshot.twogroups");
    const bridge = new Bridge().answer("snapshot", snap).fail("family_search", "no index of this share");
    const o = await open(origin, bridge, family);
    const { page } = o;
    await page.locator(".members > li", { hasText: "Ann" }).first().getByRole("button", { name: "1 folder" }).click();
    const browser = page.locator(".member-browser");
    await browser.getByText("This computer is off or offline.", { exact: false }).waitFor();
    await browser.locator('li.entry.file[data-path="empty.txt"]').getByRole("button", { name: "Download when available" }).waitFor();
    await browser.getByRole("searchbox").fill("x");
    await browser.getByText("Nothing found.").waitFor();
    await done(o);
  });

  test("the downloads card: the five newest, their states and actions", async () => {
    const o = await open(origin, new Bridge().answer("snapshot", fixture("snapshot.twogroups")), family);
    const { page, bridge } = o;
    await page.getByRole("tab", { name: "Downloads" }).click();
    const rows = page.locator(".downloads > li");
    await rows.first().waitFor();
    expect(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-id")))).toEqual(["9", "7", "6", "5", "4"]);
    const text = await rows.allInnerTexts();
    expect(text[0]).toMatch(/beach\.jpg\s*Ann · waiting for Ann's computer\s*Cancel/);
    expect(text[1]).toMatch(/rock\.jpg\s*Ann · failed: permission denied\s*Remove/);
    expect(text[2]).toMatch(/dune\.jpg\s*Ann · received \(the file had changed: current version\)\s*Open\s*Remove/);
    expect(text[3]).toMatch(/sea\.jpg\s*Ann · 250 B \/ 1000 B/);
    await rows.nth(2).getByRole("button", { name: "Open" }).click();
    await rows.nth(1).getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => bridge.named("family_cancel").map((c) => c.args)).toEqual([{ id: 7 }]);
    expect(bridge.named("family_open").map((c) => c.args)).toEqual([{ id: 6 }]);
    await done(o);
  });

  test("the folders view adds a folder for the group through the picker", async () => {
    const bridge = new Bridge().answer("plugin:dialog|open", "/home/me/Videos");
    const o = await open(origin, bridge, family);
    const { page } = o;
    await page.getByRole("tab", { name: "Folders" }).click();
    await page.getByRole("heading", { name: "Your folders visible to the family" }).waitFor();
    await page.getByRole("button", { name: "Choose a folder" }).click();
    await expect.poll(() => bridge.named("family_add_zadud")).toEqual([
      { name: "family_add_zadud", args: { path: "/home/me/Videos", family: "K7Q2M-X9TBE" } },
    ]);
    await done(o);
  });
});
