// The built page in Debian's Chromium, served with the program's own policy, talking to a
// stand-in bridge that answers from the JSON fixtures the back end's tests write.
import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";

const ui = resolve(__dirname, "../..");
const dist = process.env.LUMORA_UI_DIST ?? resolve(ui, "../dist");
const fixtures = resolve(ui, "test/fixtures");

// The window shell sends this policy, plus a hash for its own bridge script.
export const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

// Serves the built page for the test file that calls it and closes the browser after its
// last test; `set` gets the page's origin before the first.
export function servePages(set: (origin: string) => void) {
  let server: Server | undefined;
  beforeAll(async () => {
    const served = await serve();
    server = served.server;
    set(served.origin);
  });
  afterAll(async () => {
    await closeBrowser();
    server?.close();
  });
}

export function serve(): Promise<{ server: Server; origin: string }> {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`the page is not built: ${dist}`);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": types[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": CSP,
      "X-Content-Type-Options": "nosniff",
    });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const a = server.address();
      ok({ server, origin: `http://127.0.0.1:${typeof a === "object" && a ? a.port : 0}` });
    }),
  );
}

export function fixture(name: string): unknown {
  return JSON.parse(readFileSync(join(fixtures, `${name}.json`), "utf8"));
}

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class Fail {
  constructor(readonly text: string) {}
}

// Commands answered from fixtures unless a test says otherwise; unknown ones answer null.
const fromFixtures = [
  "snapshot",
  "chat_list",
  "family_list",
  "family_search",
  "family_invite",
  "create_invite",
  "family_join",
  "set_instance",
];

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// The page tests' own fixtures are the `.home` cases; the bare `<command>.json` files are the
// back end's own answers, whose content the tests do not assume (see shapes.test.ts).
export class Bridge {
  constructor(readonly set: "home" | "main" = "home") {}
  calls: Call[] = [];
  private answers = new Map<string, Answer>();
  private delays = new Map<string, number>();

  answer(name: string, value: Answer): this {
    this.answers.set(name, value);
    return this;
  }
  fail(name: string, text: string): this {
    return this.answer(name, new Fail(text));
  }
  delay(name: string, ms: number): this {
    this.delays.set(name, ms);
    return this;
  }
  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  async reply(name: string, args: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }> {
    this.calls.push({ name, args });
    const wait = this.delays.get(name);
    if (wait) await new Promise((r) => setTimeout(r, wait));
    let value: unknown = null;
    if (this.answers.has(name)) {
      const a = this.answers.get(name);
      value = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    } else if (fromFixtures.includes(name)) {
      value = this.set === "home" && existsSync(join(fixtures, `${name}.home.json`)) ? fixture(`${name}.home`) : fixture(name);
    }
    if (value instanceof Fail) return { ok: false, error: value.text };
    return { ok: true, value: structuredClone(value) };
  }
}

let browser: Browser | undefined;

export async function launch(): Promise<Browser> {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
  });
  return browser;
}

export async function closeBrowser() {
  await browser?.close();
  browser = undefined;
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  bridge: Bridge;
  problems: string[];
}

export interface OpenOptions {
  width?: number;
  height?: number;
  dark?: boolean;
  languages?: string[];
  storage?: Record<string, string>;
  // Runs on the fresh profile before the page is opened (routes, request logs).
  prepare?: (context: BrowserContext) => Promise<void>;
}

// A fresh profile with the stand-in bridge, in place before any script of the page runs.
export async function open(origin: string, bridge = new Bridge(), o: OpenOptions = {}): Promise<Opened> {
  const b = await launch();
  const context = await b.newContext({
    viewport: { width: o.width ?? 1000, height: o.height ?? 780 },
    colorScheme: o.dark ? "dark" : "light",
    locale: "en-US",
    timezoneId: "Europe/Paris",
  });
  const problems: string[] = [];
  await context.exposeBinding("__lumoraBridge", (_src, name: string, args: Record<string, unknown>) =>
    bridge.reply(name, args ?? {}),
  );
  await context.addInitScript(
    ({ languages, storage }) => {
      if (languages) Object.defineProperty(Navigator.prototype, "languages", { get: () => languages });
      if (storage && !localStorage.getItem("__seeded")) {
        localStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
      document.addEventListener("securitypolicyviolation", (e) =>
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`),
      );
      const w = window as unknown as { __lumoraBridge(n: string, a: unknown): Promise<{ ok: boolean; value?: unknown; error?: string }> };
      const invoke = async (name: string, args?: unknown) => {
        // The real bridge carries JSON text both ways.
        const r = await w.__lumoraBridge(name, JSON.parse(JSON.stringify(args ?? {})));
        if (!r.ok) throw new Error(r.error);
        return r.value;
      };
      Object.defineProperty(window, "lumora", { value: Object.freeze({ invoke }) });
    },
    { languages: o.languages, storage: o.storage },
  );
  await o.prepare?.(context);
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.goto(`${origin}/index.html`);
  return { context, page, bridge, problems };
}

export async function done(o: Opened) {
  await o.context.close();
  expect(o.problems, "console errors, CSP violations or script errors").toEqual([]);
}

export function snapshotWith(change: (s: Record<string, any>) => void, base = "snapshot.home"): Record<string, any> {
  const s = fixture(base) as Record<string, any>;
  change(s);
  return s;
}
