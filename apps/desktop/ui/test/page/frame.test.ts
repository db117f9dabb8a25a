import { describe, expect, test } from "vitest";
import { Bridge, done, fixture, open, servePages, snapshotWith } from "./harness";

let origin = "";
servePages((o) => (origin = o));

describe("the frame", () => {
  test("the page starts in its language, tells the back end once and shows the state", async () => {
    const o = await open(origin, new Bridge().delay("snapshot", 400));
    const { page, bridge } = o;
    // Before the first snapshot the badge says starting and the other tabs are empty.
    await expect.poll(() => page.locator(".badge.status").textContent()).toBe("starting…");
    await page.locator(".badge.status[data-state=online]").waitFor();
    expect(await page.locator(".badge.status").textContent()).toBe("online");
    expect(await page.locator(".badge.status").getAttribute("title")).toBe("a0a0a0a0a0");
    expect(bridge.named("set_lang")).toEqual([{ name: "set_lang", args: { lang: "en" } }]);
    expect(bridge.calls[0].name).toBe("set_lang");
    expect(await page.locator("html").getAttribute("lang")).toBe("en");
    expect(await page.locator("h1").textContent()).toBe("Lumora Zadud v1.1.13");
    // The tab bar badge shows the unread count.
    expect(await page.locator("#tab-messages .count").textContent()).toBe("2");
    await done(o);
  });

  test("the snapshot is polled every two seconds", async () => {
    const o = await open(origin);
    await o.page.waitForTimeout(4300);
    const n = o.bridge.named("snapshot").length;
    expect(n).toBeGreaterThanOrEqual(3);
    expect(n).toBeLessThanOrEqual(4);
    await done(o);
  });

  test("a failing command puts its text in the error line and the state is asked for again", async () => {
    const bridge = new Bridge().fail("add_zadud", "invalid registry.json: expected ',' at line 3").answer("plugin:dialog|open", "/home/me/New");
    const o = await open(origin, bridge);
    const { page } = o;
    await page.locator(".badge.status[data-state=online]").waitFor();
    const before = bridge.named("snapshot").length;
    await page.getByRole("button", { name: "Choose a folder" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("invalid registry.json: expected ',' at line 3");
    expect(bridge.named("add_zadud")).toEqual([{ name: "add_zadud", args: { path: "/home/me/New", name: null } }]);
    await expect.poll(() => bridge.named("snapshot").length).toBeGreaterThan(before);
    const calls = bridge.calls.map((c) => c.name);
    expect(calls.lastIndexOf("snapshot")).toBeGreaterThan(calls.indexOf("add_zadud"));
    // The next wrapped command clears the line.
    bridge.answer("add_zadud", null);
    await page.getByRole("button", { name: "Choose a folder" }).click();
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    await done(o);
  });

  test("a cancelled folder dialog adds nothing", async () => {
    const bridge = new Bridge().answer("plugin:dialog|open", null);
    const o = await open(origin, bridge);
    await o.page.getByRole("button", { name: "Choose a folder" }).click();
    await expect.poll(() => bridge.named("plugin:dialog|open").length).toBe(1);
    expect(bridge.named("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false } });
    await o.page.waitForTimeout(200);
    expect(bridge.named("add_zadud")).toEqual([]);
    await done(o);
  });

  test("a failed snapshot shows its text and keeps the last state", async () => {
    const bridge = new Bridge();
    const o = await open(origin, bridge);
    const { page } = o;
    await page.getByText("Holidays", { exact: true }).first().waitFor();
    bridge.fail("snapshot", "invalid registry.json: unexpected end");
    await expect.poll(() => page.getByRole("alert").textContent(), { timeout: 5000 }).toBe("invalid registry.json: unexpected end");
    expect(await page.locator(".badge.status").textContent()).toBe("online");
    expect(await page.getByRole("heading", { name: "Holidays" }).count()).toBe(1);
    await done(o);
  });

  test("the welcome card asks for the instance while none is set", async () => {
    const bridge = new Bridge().answer("snapshot", fixture("snapshot.welcome"));
    const o = await open(origin, bridge);
    const { page } = o;
    await page.getByText("Welcome! One last step").waitFor();
    expect(await page.locator(".badge.status").textContent()).toBe("offline: no relay reachable: connection refused");
    const field = page.locator("#instance");
    expect(await field.inputValue()).toBe("zadud.lumora.net");
    await field.fill("zadud.example.org");
    await page.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => bridge.named("set_instance")).toEqual([{ name: "set_instance", args: { address: "zadud.example.org" } }]);
    await page.getByText("Instance set: https://zadud.example.org. Invitations created before this change keep the previous address: create them again.").waitFor();
    // With the instance set, the welcome card goes away at the next snapshot.
    bridge.answer("snapshot", fixture("snapshot.home"));
    await expect.poll(() => page.getByText("Welcome! One last step").count(), { timeout: 5000 }).toBe(0);
    await done(o);
  });

  test("the update banner updates and shows progress until the call returns", async () => {
    const bridge = new Bridge().answer("snapshot", snapshotWith((s) => (s.update = "1.2.0"))).delay("update_now", 600);
    const o = await open(origin, bridge);
    const { page } = o;
    await page.getByText("New version 1.2.0 available").waitFor();
    await page.getByRole("button", { name: "Update now" }).click();
    await page.getByRole("button", { name: "Updating…" }).waitFor();
    expect(await page.getByRole("button", { name: "Updating…" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Update now" }).waitFor();
    expect(bridge.named("update_now")).toHaveLength(1);
    await done(o);
  });
});

describe("start", () => {
  test("the page is drawn without waiting long for its typeface", async () => {
    const o = await open(origin, new Bridge(), {
      prepare: async (c) => {
        // The face comes late; the page is drawn in the fallback fonts long before.
        await c.route("**/*.woff2", (r) => setTimeout(() => void r.continue().catch(() => {}), 1500));
        await c.addInitScript(() => {
          const w = window as unknown as { drawn?: { at: number; fonts: string } };
          new MutationObserver((_, seen) => {
            if (!document.querySelector(".badge.status")) return;
            w.drawn = { at: performance.now(), fonts: document.fonts.status };
            seen.disconnect();
          }).observe(document, { subtree: true, childList: true });
        });
      },
    });
    const drawn = await o.page.evaluate(() => (window as unknown as { drawn?: { at: number; fonts: string } }).drawn);
    expect(drawn?.fonts).toBe("loading");
    expect(drawn?.at).toBeLessThan(1000);
    await done(o);
  });

  test("only the theme's header picture is fetched, the other when the theme changes", async () => {
    const pictures: string[] = [];
    const o = await open(origin, new Bridge(), {
      storage: { theme: "light" },
      prepare: async (c) => {
        c.on("request", (r) => {
          const name = new URL(r.url()).pathname.split("/").pop() ?? "";
          if (name.startsWith("header-")) pictures.push(name.split("-")[1]);
        });
      },
    });
    const { page } = o;
    await page.locator(".header-picture.day").waitFor();
    await page.waitForFunction(() => (document.querySelector(".header-picture") as HTMLImageElement).complete);
    expect(pictures).toEqual(["day"]);
    await page.keyboard.press("d");
    await page.locator(".header-picture.night").waitFor();
    // A lazy picture is asked for once it is laid out, a moment after it is in the page.
    await expect.poll(() => pictures).toEqual(["day", "night"]);
    await done(o);
  });
});

describe("stored choices", () => {
  test("no stored language and a browser preferring German then French: French", async () => {
    const o = await open(origin, new Bridge(), { languages: ["de-DE", "fr-FR"] });
    await o.page.getByRole("tab", { name: "Mes partages" }).waitFor();
    expect(await o.page.locator("html").getAttribute("lang")).toBe("fr");
    expect(o.bridge.named("set_lang")[0].args).toEqual({ lang: "fr" });
    await done(o);
  });

  test("a language chosen in the settings is stored, the page reloads in it and tells the back end", async () => {
    const o = await open(origin);
    const { page, bridge } = o;
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.locator("#language").waitFor();
    expect(await page.locator("#language").inputValue()).toBe("");
    await page.locator("#language").selectOption("es");
    await page.getByRole("tab", { name: "Ajustes" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("lang"))).toBe("es");
    expect(bridge.named("set_lang").map((c) => c.args.lang)).toEqual(["en", "es"]);
    // The stored tab came back too, and the selection shows the stored choice.
    await page.locator("#language").waitFor();
    expect(await page.locator("#language").inputValue()).toBe("es");
    await page.locator("#language").selectOption("");
    await page.getByRole("tab", { name: "Settings" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("lang"))).toBeNull();
    await done(o);
  });

  test.each([
    ["an invalid stored tab opens personal", "downloads", "My shares"],
    ["a stored tab opens at start", "family", "Family & Friends"],
  ])("%s", async (_label, stored, want) => {
    const o = await open(origin, new Bridge(), { storage: { "lumora-tab": stored } });
    await o.page.locator(".tabs [aria-selected=true]").waitFor();
    expect(await o.page.locator(".tabs [aria-selected=true]").textContent()).toBe(want);
    await done(o);
  });

  test("the chosen tab survives a reload", async () => {
    const o = await open(origin);
    await o.page.getByRole("tab", { name: "Messages" }).click();
    await o.page.reload();
    await o.page.locator(".tabs [aria-selected=true]").waitFor();
    expect(await o.page.locator(".tabs [aria-selected=true]").textContent()).toContain("Messages");
    await done(o);
  });
});

describe("theme", () => {
  const dark = (p: import("playwright-core").Page) => p.evaluate(() => document.documentElement.classList.contains("dark"));

  test("the system scheme is followed, and the d key toggles and is stored", async () => {
    const o = await open(origin, new Bridge(), { dark: true });
    const { page } = o;
    await page.locator(".badge.status").waitFor();
    expect(await dark(page)).toBe(true);
    await page.keyboard.press("d");
    expect(await dark(page)).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("theme"))).toBe("light");
    await page.keyboard.press("D");
    expect(await dark(page)).toBe(true);
    // Typing in a field never switches the theme.
    await page.locator("#tab-settings").click();
    await page.locator("#instance").click();
    await page.keyboard.press("d");
    expect(await dark(page)).toBe(true);
    // Nor does a key with a modifier.
    await page.locator("h1").click();
    await page.keyboard.press("Control+d");
    expect(await dark(page)).toBe(true);
    await done(o);
  });

  test("a theme changed in another page is followed", async () => {
    const o = await open(origin);
    const other = await o.context.newPage();
    await other.goto(`${origin}/index.html`);
    await other.locator(".badge.status").waitFor();
    expect(await dark(o.page)).toBe(false);
    await other.keyboard.press("d");
    await expect.poll(() => dark(o.page)).toBe(true);
    await other.close();
    await done(o);
  });

  test("the colours and the header picture follow the theme", async () => {
    const o = await open(origin, new Bridge(), { storage: { theme: "dark" } });
    const { page } = o;
    await page.locator(".badge.status").waitFor();
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await bg()).toBe("rgb(23, 33, 28)");
    expect(await page.locator(".header-picture.night").isVisible()).toBe(true);
    expect(await page.locator(".header-picture.day").isVisible()).toBe(false);
    await page.keyboard.press("d");
    expect(await bg()).toBe("rgb(245, 239, 224)");
    expect(await page.locator(".header-picture.day").isVisible()).toBe(true);
    await done(o);
  });
});
