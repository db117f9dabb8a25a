import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { Bridge, done, fixture, open, servePages } from "./harness";

let origin = "";
servePages((o) => (origin = o));

const out = process.env.LUMORA_UI_SCREENSHOTS ?? resolve(__dirname, "../../test-results/screens");
mkdirSync(out, { recursive: true });

// What would make a person scroll sideways or read half a button.
function overflow(page: Page) {
  return page.evaluate(() => {
    const problems: string[] = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) problems.push(`page scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const b of document.querySelectorAll("button")) {
      const r = b.getBoundingClientRect();
      if (r.width === 0 || getComputedStyle(b).visibility === "hidden") continue;
      const name = (b.textContent ?? "").trim().slice(0, 40);
      if (b.scrollWidth > b.clientWidth + 1) problems.push(`button "${name}" clips its text: ${b.scrollWidth} > ${b.clientWidth}`);
      if (r.left < -0.5 || r.right > root.clientWidth + 0.5) problems.push(`button "${name}" leaves the window: ${r.left}..${r.right}`);
    }
    return problems;
  });
}

type Scene = { name: string; tab: string; snapshot?: string; lang?: string; then?: (p: Page) => Promise<void> };

const scenes: Scene[] = [
  { name: "personal", tab: "personal" },
  { name: "personal-invite", tab: "personal", then: async (p) => {
      await p.locator(".card.zadud").first().getByRole("button", { name: /Invite|Inviter/ }).click();
    } },
  { name: "family-members", tab: "family" },
  { name: "family-groups", tab: "family", snapshot: "snapshot.nofamily" },
  { name: "family-browser", tab: "family", snapshot: "snapshot.twogroups", then: async (p) => {
      await p.locator(".members > li", { hasText: "Ann" }).first().locator("button").first().click();
      await p.locator("li.entry").first().waitFor();
    } },
  { name: "family-downloads", tab: "family", snapshot: "snapshot.twogroups", then: async (p) => {
      await p.locator(".subtabs button").last().click();
    } },
  { name: "messages", tab: "messages", then: async (p) => {
      await p.locator(".conv").first().waitFor();
    } },
  { name: "messages-none", tab: "messages", snapshot: "snapshot.nofamily" },
  { name: "settings", tab: "settings" },
  { name: "welcome", tab: "personal", snapshot: "snapshot.welcome" },
  // French runs longest: it shows first what no longer fits.
  { name: "family-members-fr", tab: "family", lang: "fr" },
  { name: "personal-fr", tab: "personal", lang: "fr" },
];

describe.each([
  ["light", false, 1000],
  ["dark", true, 1000],
  ["narrow", false, 420],
  ["narrow-dark", true, 420],
] as const)("screens, %s", (theme, dark, width) => {
  test.each(scenes)("$name", async (scene) => {
    const bridge = new Bridge();
    if (scene.snapshot) bridge.answer("snapshot", fixture(scene.snapshot));
    const storage: Record<string, string> = { "lumora-tab": scene.tab };
    if (scene.lang) storage.lang = scene.lang;
    const o = await open(origin, bridge, { dark, width, storage });
    const { page } = o;
    await page.locator(".badge.status[data-state]:not([data-state=none])").waitFor();
    await page.locator(".tab-content > *").first().waitFor();
    if (scene.then) await scene.then(page);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(100);
    await page.screenshot({ path: `${out}/${scene.name}-${theme}.png`, fullPage: true });
    expect(await overflow(page)).toEqual([]);
    await done(o);
  });
});
