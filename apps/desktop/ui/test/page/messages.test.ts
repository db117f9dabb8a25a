import { describe, expect, test } from "vitest";
import { Bridge, done, fixture, open, servePages } from "./harness";

let origin = "";
servePages((o) => (origin = o));

const ANN = "b1".repeat(32);
const BOB = "c2".repeat(32);
const messages = { storage: { "lumora-tab": "messages" } };
type Msg = { id: number; from: string; group: string; with: string; text: string; at: number; pending: string[]; read: boolean };

describe("the messages tab", () => {
  test("with no family group: the card and its way to the family tab", async () => {
    const o = await open(origin, new Bridge().answer("snapshot", fixture("snapshot.nofamily")), messages);
    const { page } = o;
    await page.getByRole("heading", { name: "No conversation yet" }).waitFor();
    await page.getByRole("button", { name: "Go to Family & Friends" }).click();
    expect(await page.locator(".tabs [aria-selected=true]").textContent()).toBe("Family & Friends");
    await done(o);
  });

  test("a member of two groups has one private conversation; groups first, then by last message", async () => {
    const o = await open(origin, new Bridge().answer("snapshot", fixture("snapshot.twogroups")), messages);
    const { page } = o;
    await page.locator(".conv").first().waitFor();
    const ids = await page.locator(".conv").evaluateAll((els) => els.map((e) => e.getAttribute("data-conv")));
    // Home has the newest message; Ann's private conversation has messages, so it leads the private ones.
    expect(ids).toEqual(["K7Q2M-X9TBE", "P3RTY-ZZ9QA", ANN, BOB, "d3".repeat(32), "e4".repeat(32)]);
    expect(ids.filter((i) => i === ANN)).toHaveLength(1);
    expect(await page.locator(".conv-title").allTextContents()).toEqual(["Everyone", "Private"]);
    // Previews: own messages with "You", others' with their sender in a group, a status without messages.
    const preview = (id: string) => page.locator(`.conv[data-conv="${id}"] .conv-body .row`).nth(1).locator(".ellipsis").textContent();
    expect(await preview("K7Q2M-X9TBE")).toBe("Ann: 😀😀😀😀");
    expect(await preview(ANN)).toBe("You: Hi Ann");
    expect(await preview("P3RTY-ZZ9QA")).toBe("Ann, You, Gus");
    expect(await preview("d3".repeat(32))).toBe("offline");
    await done(o);
  });

  test("the open conversation starts on the first group, is marked read and polled every second", async () => {
    const bridge = new Bridge();
    const o = await open(origin, bridge, messages);
    const { page } = o;
    await page.locator(".thread").waitFor();
    expect(await page.locator(".thread-head .strong").textContent()).toBe("Home");
    expect(await page.locator(".thread-head div.small").textContent()).toBe("Everyone reads: You, Ann, Bob, Cy");
    // The group has an unread message: the page reads it and lists again.
    await expect.poll(() => bridge.named("chat_read").map((c) => c.args)).toEqual([{ conv: "K7Q2M-X9TBE" }]);
    const list = bridge.named("chat_list");
    expect(list[0].args).toEqual({ rev: 0 });
    await page.waitForTimeout(2200);
    const after = bridge.named("chat_list");
    expect(after.length).toBeGreaterThanOrEqual(3);
    expect(after.at(-1)!.args).toEqual({ rev: 7 });
    // Leaving the tab stops the chat poll; coming back starts again from revision 0.
    await page.getByRole("tab", { name: "Settings" }).click();
    const stopped = bridge.named("chat_list").length;
    await page.waitForTimeout(1500);
    expect(bridge.named("chat_list").length).toBe(stopped);
    await page.getByRole("tab", { name: "Messages" }).click();
    await expect.poll(() => bridge.named("chat_list").length).toBeGreaterThan(stopped);
    expect(bridge.named("chat_list")[stopped].args).toEqual({ rev: 0 });
    await done(o);
  });

  test("three flags show large; one digit or four emojis do not; line breaks stay", async () => {
    const o = await open(origin, new Bridge(), messages);
    const { page } = o;
    const text = (t: string) => page.locator(".msg .text", { hasText: t }).first();
    await text("🇫🇷🇪🇸🇬🇧").waitFor();
    expect(await text("🇫🇷🇪🇸🇬🇧").getAttribute("class")).toContain("big");
    expect(await page.locator(".msg .text").evaluateAll((els) => els.filter((e) => e.textContent === "1").map((e) => e.className))).toEqual(["text ui-selectable "]);
    expect(await text("😀😀😀😀").getAttribute("class")).not.toContain("big");
    expect(await text("Hello everyone!").evaluate((e) => e.textContent)).toBe("Hello everyone!\nHow are you?");
    expect(await text("Hello everyone!").evaluate((e) => getComputedStyle(e).whiteSpace)).toBe("pre-wrap");
    // Own messages: right-aligned, one check while Bob has not received it.
    const mine = page.locator(".msg.mine", { hasText: "🇫🇷" });
    expect(await mine.locator(".mark").textContent()).toBe("✓");
    expect(await mine.locator(".mark").getAttribute("title")).toBe("Not received yet by Bob. Delivered automatically when back online.");
    // Senders in colour above their messages, coloured by their node's hue.
    expect(await page.locator(".msg .sender").allTextContents()).toEqual(["Ann", "Bob", "Ann"]);
    expect(await page.locator(".msg .sender").first().getAttribute("style")).toMatch(/color: oklch\(0\.55 0\.15 \d+\)/);
    await done(o);
  });

  test("day separators, and a private thread's header and delivered mark", async () => {
    const now = Math.floor(Date.now() / 1000);
    const chat = fixture("chat_list.home") as { rev: number; msgs: Msg[] };
    chat.msgs = [
      { ...chat.msgs[4], at: now - 86400 - 60 },
      { ...chat.msgs[5], at: now - 30 },
    ];
    const o = await open(origin, new Bridge().answer("chat_list", chat), messages);
    const { page } = o;
    await page.locator(`.conv[data-conv="${ANN}"]`).click();
    await page.locator(".msg .text", { hasText: "Hi Ann" }).waitFor();
    expect(await page.locator(".day-sep").allTextContents()).toEqual(["Yesterday", "Today"]);
    expect(await page.locator(".thread-head div.small").textContent()).toBe("private · online");
    expect(await page.locator(".msg.mine .mark").textContent()).toBe("✓✓");
    expect(await page.locator(".msg.mine .mark").getAttribute("title")).toBe("Delivered");
    expect(await page.locator(".msg .sender").count()).toBe(0);
    expect(await page.locator(".composer textarea").getAttribute("placeholder")).toBe("Private message to Ann");
    await done(o);
  });

  test("Enter sends the trimmed text to the conversation; Shift+Enter makes a new line", async () => {
    const bridge = new Bridge();
    const o = await open(origin, bridge, messages);
    const { page } = o;
    await page.locator(`.conv[data-conv="${ANN}"]`).click();
    const area = page.locator(".composer textarea");
    const send = page.getByRole("button", { name: "Send" });
    await area.fill("   ");
    expect(await send.isDisabled()).toBe(true);
    await area.fill("  See you");
    await area.press("Shift+Enter");
    await area.pressSequentially("soon ");
    expect(await area.inputValue()).toBe("  See you\nsoon ");
    const before = bridge.named("chat_list").length;
    await area.press("Enter");
    await expect.poll(() => bridge.named("chat_send").map((c) => c.args)).toEqual([{ group: "K7Q2M-X9TBE", to: ANN, text: "See you\nsoon" }]);
    await expect.poll(() => area.inputValue()).toBe("");
    expect(bridge.named("chat_list").length).toBeGreaterThan(before);
    // A group message goes to nobody in particular.
    await page.locator('.conv[data-conv="K7Q2M-X9TBE"]').click();
    expect(await area.getAttribute("placeholder")).toBe("Message to everyone in Home");
    await area.fill("All of you");
    await send.click();
    await expect.poll(() => bridge.named("chat_send").at(-1)?.args).toEqual({ group: "K7Q2M-X9TBE", to: null, text: "All of you" });
    expect(await area.getAttribute("maxlength")).toBe("4000");
    await done(o);
  });

  test("a failed send shows its text above the composer and keeps the text", async () => {
    const bridge = new Bridge().fail("chat_send", "nobody to send this to");
    const o = await open(origin, bridge, messages);
    const { page } = o;
    const area = page.locator(".composer textarea");
    await area.fill("Hello?");
    await area.press("Enter");
    await page.locator(".composer [role=alert]").waitFor();
    expect(await page.locator(".composer [role=alert]").textContent()).toBe("nobody to send this to");
    expect(await area.inputValue()).toBe("Hello?");
    // Only the composer shows it, not the page's error line.
    expect(await page.locator(".error-line").count()).toBe(0);
    await done(o);
  });

  test("the emoji picker loads the page's language, searches and inserts at the cursor", async () => {
    const o = await open(origin, new Bridge(), { storage: { "lumora-tab": "messages", lang: "fr" } });
    const { page } = o;
    const area = page.locator(".composer textarea");
    await area.fill("Bonjour !");
    await area.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(7, 8));
    await page.getByRole("button", { name: "Émojis" }).click();
    const picker = page.locator(".emoji-picker");
    await picker.locator(".emoji").first().waitFor();
    expect(await picker.locator(".emoji-grid").evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(" ").length)).toBe(8);
    await picker.getByRole("searchbox").fill("zzzzzz");
    await picker.getByText("Aucun émoji trouvé").waitFor();
    await picker.getByRole("searchbox").fill("soleil");
    await picker.getByRole("button", { name: "visage avec lunettes de soleil" }).click();
    expect(await area.inputValue()).toBe("Bonjour😎!");
    await expect.poll(() => area.evaluate((el: HTMLTextAreaElement) => el.selectionStart)).toBe(9);
    await area.press("Escape");
    expect(await page.locator(".emoji-picker").count()).toBe(0);
    // The data is cached for the next opening.
    expect(await page.evaluate(() => Object.keys(localStorage).some((k) => k.startsWith("lumora-emoji")))).toBe(true);
    await done(o);
  });

  test("on a narrow window the list and the thread take turns", async () => {
    const o = await open(origin, new Bridge(), { ...messages, width: 420 });
    const { page } = o;
    await page.locator(".conv").first().waitFor();
    expect(await page.locator(".thread").isVisible()).toBe(false);
    await page.locator(`.conv[data-conv="${ANN}"]`).click();
    expect(await page.locator(".thread").isVisible()).toBe(true);
    expect(await page.locator(".conv-list").isVisible()).toBe(false);
    await page.getByRole("button", { name: "Back" }).click();
    expect(await page.locator(".conv-list").isVisible()).toBe(true);
    await done(o);
  });

  test("a conversation that is not open shows its unread count", async () => {
    const o = await open(origin, new Bridge(), messages);
    const { page } = o;
    await page.locator(`.conv[data-conv="${ANN}"] .count`).waitFor();
    expect(await page.locator(`.conv[data-conv="${ANN}"] .count`).textContent()).toBe("1");
    await done(o);
  });
});
