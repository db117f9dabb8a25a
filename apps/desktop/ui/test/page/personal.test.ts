import { describe, expect, test } from "vitest";
import { Bridge, done, fixture, open, servePages } from "./harness";

let origin = "";
servePages((o) => (origin = o));

describe("the personal tab", () => {
  test("an invitation made end to end: form, arguments, link panel with QR code and WhatsApp", async () => {
    const o = await open(origin);
    const { page, bridge } = o;
    const card = page.locator(".card.zadud", { has: page.getByRole("heading", { name: "Holidays" }) });
    await card.getByRole("button", { name: "Invite" }).click();
    const name = card.getByLabel("Who is it for?");
    // The name field has the focus, the download box is ticked, no expiry is the default.
    expect(await name.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await card.locator("input[name=download]").isChecked()).toBe(true);
    expect(await card.locator("select[name=hours]").inputValue()).toBe("0");
    await name.fill(" Grandma ");
    await card.locator("input[name=download]").uncheck();
    await card.locator("select[name=hours]").selectOption("168");
    await card.getByRole("button", { name: "Create the link" }).click();
    const panel = page.locator(".link-panel");
    await panel.waitFor();
    expect(bridge.named("create_invite")).toEqual([
      { name: "create_invite", args: { zadud: "Hol1day5", name: " Grandma ", download: false, hours: 168 } },
    ]);
    const made = fixture("create_invite.home") as { link: string; whatsapp: string };
    expect(await panel.getByRole("heading").textContent()).toBe("The link for “Grandma” is ready!");
    expect(await panel.locator("input.link").inputValue()).toBe(made.link);
    expect(await panel.locator(".qr svg").count()).toBe(1);
    expect(await card.locator("form").count()).toBe(0);
    await panel.getByRole("button", { name: "Send via WhatsApp" }).click();
    await expect.poll(() => bridge.named("plugin:opener|open_url")).toEqual([{ name: "plugin:opener|open_url", args: { url: made.whatsapp } }]);
    // The field selects the whole link when it takes the focus.
    await panel.locator("input.link").focus();
    expect(await panel.locator("input.link").evaluate((el: HTMLInputElement) => el.selectionEnd! - el.selectionStart!)).toBe(made.link.length);
    await panel.getByRole("button", { name: "Close" }).click();
    expect(await page.locator(".link-panel").count()).toBe(0);
    await done(o);
  });

  test("a failed invitation keeps the form and its text and opens no panel", async () => {
    const bridge = new Bridge().fail("create_invite", "no instance set");
    const o = await open(origin, bridge);
    const { page } = o;
    const card = page.locator(".card.zadud").first();
    await card.getByRole("button", { name: "Invite" }).click();
    await card.getByLabel("Who is it for?").fill("Paul");
    await card.getByRole("button", { name: "Create the link" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("no instance set");
    expect(await card.getByLabel("Who is it for?").inputValue()).toBe("Paul");
    expect(await page.locator(".link-panel").count()).toBe(0);
    await done(o);
  });

  test("shares, invitations, rights and expiry as the snapshot tells them", async () => {
    const o = await open(origin);
    const { page } = o;
    await page.getByRole("heading", { name: "Holidays" }).waitFor();
    const rows = page.locator(".card.zadud").first().locator(".invites li");
    expect(await rows.allInnerTexts()).toEqual([
      expect.stringMatching(/^Grandma\s+browse and download\s+expires in 3 days/),
      expect.stringMatching(/^Paul\s+browse only\s+no expiry/),
      expect.stringMatching(/^Old friend\s+browse and download\s+expired/),
    ]);
    // A family share without guest invitations has no card here; one with an invitation has.
    expect(await page.getByRole("heading", { name: "Family recipes" }).count()).toBe(0);
    expect(await page.getByRole("heading", { name: "Music" }).count()).toBe(1);
    await done(o);
  });

  test("stopping a family share with one invitation revokes it and keeps the share", async () => {
    const o = await open(origin);
    const { page, bridge } = o;
    const card = page.locator(".card.zadud", { has: page.getByRole("heading", { name: "Music" }) });
    await card.getByRole("button", { name: "Stop sharing" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.getByRole("heading").textContent()).toBe("Stop sharing “Music”?");
    await dialog.getByRole("button", { name: "Stop sharing" }).click();
    await expect.poll(() => page.getByRole("alertdialog").count()).toBe(0);
    expect(bridge.named("revoke")).toEqual([{ name: "revoke", args: { id: "InvNeighbour" } }]);
    expect(bridge.named("remove_zadud")).toEqual([]);
    await done(o);
  });

  test("stopping a personal share removes it; cancelling the dialog does nothing", async () => {
    const o = await open(origin);
    const { page, bridge } = o;
    const card = page.locator(".card.zadud", { has: page.getByRole("heading", { name: "Holidays" }) });
    await card.getByRole("button", { name: "Stop sharing" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Cancel" }).click();
    expect(bridge.named("remove_zadud")).toEqual([]);
    await card.getByRole("button", { name: "Stop sharing" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Stop sharing" }).click();
    await expect.poll(() => bridge.named("remove_zadud")).toEqual([{ name: "remove_zadud", args: { id: "Hol1day5" } }]);
    await card.locator(".invites li").first().getByRole("button", { name: "Revoke" }).click();
    expect(await page.getByRole("alertdialog").getByRole("heading").textContent()).toBe("Revoke “Grandma”?");
    await page.getByRole("alertdialog").getByRole("button", { name: "Revoke" }).click();
    await expect.poll(() => bridge.named("revoke")).toEqual([{ name: "revoke", args: { id: "InvGrandma1" } }]);
    await done(o);
  });

  test("the recent card lists the guests' transfers, not the family's", async () => {
    const o = await open(origin);
    const { page } = o;
    const card = page.locator(".card", { has: page.getByRole("heading", { name: "Recently sent" }) });
    await card.waitFor();
    expect(await card.locator("p.muted").textContent()).toBe("Since installation: 12 files sent, 117.7 MB in total");
    const items = card.locator("li");
    expect(await items.count()).toBe(2);
    expect(await items.first().locator(".strong").textContent()).toBe("beach.jpg");
    expect(await items.first().locator(".strong").getAttribute("title")).toBe("2026/beach.jpg");
    expect(await items.first().locator(".small").textContent()).toMatch(/^Grandma · Holidays · 3\.0 MB · \d+ (min|hr|day)/);
    await done(o);
  });

  test("six connected guests give four chips and +2", async () => {
    const o = await open(origin, new Bridge().answer("snapshot", fixture("snapshot.peers6")));
    const { page } = o;
    await page.locator(".chip.more").waitFor();
    expect(await page.locator(".chip .chip-name").allTextContents()).toEqual(["Ann", "Ben", "Cat", "Dan"]);
    expect(await page.locator(".chip.more").textContent()).toBe("+2");
    await done(o);
  });

  test("a guest chip tells who reads what; an online member gets a chip of its own", async () => {
    const o = await open(origin);
    const { page } = o;
    const grandma = page.locator(".chip", { hasText: "Grandma" });
    await grandma.waitFor();
    expect(await grandma.locator(".reading").count()).toBe(1);
    expect(await grandma.getAttribute("title")).toMatch(/^“Holidays” · since \d+:\d\d( [AP]M)? · 5\.0 MB sent · 0 B\/s · downloading: 2026\/beach\.jpg$/);
    // Ann is connected as a family peer, so her online membership adds no second chip.
    expect(await page.locator(".chip", { hasText: "Ann" }).count()).toBe(1);
    expect(await page.locator(".chip", { hasText: "Ann" }).getAttribute("title")).toMatch(/^family · since/);
    await done(o);
  });
});

describe("text from peers stays text", () => {
  test("a name made of markup is shown as written and never runs", async () => {
    const o = await open(origin, new Bridge().answer("snapshot", fixture("snapshot.markup")).answer("chat_list", fixture("chat_list.markup")));
    const { page } = o;
    const X = '<img src=x onerror="window.__owned=1">';
    await page.getByRole("heading", { name: X }).waitFor();
    await page.getByRole("tab", { name: "Family & Friends" }).click();
    await page.getByText(X).first().waitFor();
    await page.getByRole("tab", { name: "Messages" }).click();
    await page.locator(".msg .text", { hasText: X }).waitFor();
    await page.getByRole("tab", { name: "My shares" }).click();
    expect(await page.locator("img:not(.header-picture)").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __owned?: number }).__owned)).toBeUndefined();
    await done(o);
  });
});
