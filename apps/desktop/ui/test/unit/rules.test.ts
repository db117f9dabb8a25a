import { describe, expect, test } from "vitest";
import type { Group, MemberView, Msg, Peer } from "../../src/ipc";
import { chips, visibleChips } from "../../src/lib/chips";
import { splitCodes } from "../../src/lib/codes";
import { conversations } from "../../src/lib/conversations";
import { newestItem } from "../../src/lib/downloads";
import { hue, isEmojiOnly } from "../../src/lib/emoji";
import { pickLang, readTab, readTheme, toggledTheme } from "../../src/lib/prefs";
import { Rates } from "../../src/lib/rate";

describe("language pick", () => {
  test.each([
    ["no stored language: German then French gives French", null, ["de-DE", "fr-FR"], "fr"],
    ["the stored language wins over the browser", "es", ["fr-FR"], "es"],
    ["an unknown stored value falls back to the browser", "de", ["es-MX"], "es"],
    ["nothing spoken gives English", null, ["de", "it"], "en"],
    ["the C locale gives English", null, ["C"], "en"],
    ["upper case region codes still match", null, ["FR"], "fr"],
  ])("%s", (_label, stored, preferred, want) => {
    expect(pickLang(stored, preferred)).toBe(want);
  });
});

describe("stored choices", () => {
  test.each([
    ["an invalid stored tab opens personal", "downloads", "personal"],
    ["a missing tab opens personal", null, "personal"],
    ["a valid tab is kept", "messages", "messages"],
    ["case matters", "Family", "personal"],
  ])("%s", (_label, stored, want) => {
    expect(readTab(stored)).toBe(want);
  });
  test.each([
    ["another theme value means system", "blue", "system"],
    ["a missing theme means system", null, "system"],
    ["dark is kept", "dark", "dark"],
  ])("%s", (_label, stored, want) => {
    expect(readTheme(stored)).toBe(want);
  });
  test.each([
    ["dark becomes light", "dark", false, "light"],
    ["light becomes dark", "light", true, "dark"],
    ["system on a dark desktop becomes light", "system", true, "light"],
    ["system on a light desktop becomes dark", "system", false, "dark"],
  ] as const)("%s", (_label, theme, systemDark, want) => {
    expect(toggledTheme(theme, systemDark)).toBe(want);
  });
});

describe("rate sampling", () => {
  test("the first sample is 0, a sample within a second keeps the last rate", () => {
    const r = new Rates();
    expect(r.sample("a", 1000, 0)).toBe(0);
    expect(r.sample("a", 5000, 500)).toBe(0);
    expect(r.sample("a", 3000, 2000)).toBe(1000);
    // Kept sample is the one at 2 s: 500 ms later the rate is still 1000.
    expect(r.sample("a", 9000, 2500)).toBe(1000);
    expect(r.sample("a", 9000, 4000)).toBe(3000);
  });
  test("a download's rate never goes below 0; a peer's may", () => {
    const down = new Rates(true);
    down.sample("d", 5000, 0);
    expect(down.sample("d", 1000, 2000)).toBe(0);
    const peers = new Rates();
    peers.sample("p", 5000, 0);
    expect(peers.sample("p", 1000, 2000)).toBe(-2000);
  });
  test("a forgotten key starts again at 0", () => {
    const r = new Rates();
    r.sample("a", 0, 0);
    r.sample("a", 1000, 1000);
    r.keepOnly([]);
    expect(r.sample("a", 5000, 2000)).toBe(0);
  });
});

const peer = (id: number, invite: string, family = false, reading: string[] = []): Peer => ({
  id,
  invite,
  zadud: "Photos",
  since: 0,
  sent: 0,
  reading,
  family,
});
const member = (name: string, node: string, online: boolean | null, me = false): MemberView => ({
  name,
  node,
  me,
  organizer: false,
  online,
  seen: 0,
  shares: [],
});
const group = (code: string, members: MemberView[], name = code): Group => ({
  name,
  code,
  organizer: false,
  members,
  invites: [],
});

describe("chips", () => {
  test("six peers with different names give four chips and +2", () => {
    const all = chips(["a", "b", "c", "d", "e", "f"].map((n, i) => peer(i, n)), []);
    const { shown, more } = visibleChips(all);
    expect(shown.map((c) => c.name)).toEqual(["a", "b", "c", "d"]);
    expect(more).toBe(2);
  });
  test.each([
    ["two connections of one invitation are one chip", [peer(1, "Ann"), peer(2, "Ann")], [], ["Ann"]],
    ["a guest and a member with the same name stay apart", [peer(1, "Ann"), peer(2, "Ann", true)], [], ["Ann", "Ann"]],
    [
      "an online member already shown by a family peer is not repeated",
      [peer(1, "Bob", true)],
      [group("g", [member("Bob", "n1", true), member("Me", "n0", true, true)])],
      ["Bob"],
    ],
    [
      "a guest of the same name does not hide an online member",
      [peer(1, "Bob")],
      [group("g", [member("Bob", "n1", true)])],
      ["Bob", "Bob"],
    ],
    [
      "offline members and this computer get no chip; a member of two groups one",
      [],
      [group("g", [member("Cy", "n2", false), member("Me", "n0", true, true), member("Di", "n3", true)]), group("h", [member("Di", "n3", true)])],
      ["Di"],
    ],
  ])("%s", (_label, peers, groups, names) => {
    expect(chips(peers, groups).map((c) => c.name)).toEqual(names);
  });
});

describe("join fields", () => {
  test.each([
    ["a link pasted after # with / between the codes fills both", "https://zadud.example/join#K7Q2M-X9TBE/R4WD-8NPA", ["K7Q2M-X9TBE", "R4WD-8NPA"]],
    ["only the text after the last # counts", "a#b#FAMILY1 INVITE1", ["FAMILY1", "INVITE1"]],
    ["blanks and commas split too", "  FAMILY1 ,  INVITE1 ", ["FAMILY1", "INVITE1"]],
    ["one code stays as typed", "K7Q2M-X9TBE", null],
    ["three pieces stay as typed", "A B C", null],
    ["a half-typed code with a trailing slash stays", "K7Q2M/", null],
  ])("%s", (_label, text, want) => {
    expect(splitCodes(text)).toEqual(want);
  });
});

const msg = (id: number, conv: { group: string; with?: string }, at: number, read = true, from = ""): Msg => ({
  id,
  from,
  group: conv.group,
  with: conv.with ?? "",
  text: `m${id}`,
  at,
  pending: [],
  read,
});

describe("conversations", () => {
  const me = member("Me", "n0", true, true);
  const ann = member("Ann", "n1", true);
  const bob = member("Bob", "n2", false);
  const groups = [group("G1", [me, ann], "Home"), group("G2", [me, ann, bob], "Cousins"), group("G3", [me], "Alone")];

  test("a member in two groups has one private conversation, under the first group", () => {
    const list = conversations(groups, [], "You");
    const anns = list.filter((c) => c.id === "n1");
    expect(anns).toHaveLength(1);
    expect(anns[0].group).toBe("G1");
    // A group with nobody else has no conversation.
    expect(list.map((c) => c.id)).toEqual(["G1", "G2", "n1", "n2"]);
    expect(list[1].members).toEqual(["You", "Ann", "Bob"]);
  });

  test("groups come first, then the newest last message; ties go to the later message", () => {
    const msgs = [
      msg(1, { group: "G1" }, 100),
      msg(2, { group: "G2" }, 200, false, "n1"),
      msg(3, { group: "G2", with: "n2" }, 300, false, "n2"),
      msg(4, { group: "G2", with: "n2" }, 300),
    ];
    const list = conversations(groups, msgs, "You");
    expect(list.map((c) => c.id)).toEqual(["G2", "G1", "n2", "n1"]);
    const n2 = list.find((c) => c.id === "n2")!;
    expect(n2.last?.id).toBe(4);
    expect(n2.unread).toBe(1);
    expect(list[0].unread).toBe(1);
  });
});

describe("emoji-only messages", () => {
  test.each([
    ["three flags are large", "🇫🇷🇪🇸🇬🇧", true],
    ["a family joined by ZWJ is one cluster", "👨‍👩‍👧 👍", true],
    ["a heart with variation selector", "❤️", true],
    ["one digit is not", "1", false],
    ["a keycap is not", "#️⃣", false],
    ["four emojis are not", "😀😀😀😀", false],
    ["text with an emoji is not", "hi 😀", false],
    ["white space alone is not", "   ", false],
    ["skin tones stay with their emoji", "👍🏽👍🏿", true],
  ])("%s", (_label, text, want) => {
    expect(isEmojiOnly(text)).toBe(want);
  });
});

describe("hue", () => {
  test.each([
    ["empty text is 0", "", 0],
    ["one letter is its code mod 360", "a", 97],
    ["two letters", "ab", (97 * 31 + 98) % 360],
    // An astral character counts once, by its first UTF-16 unit.
    ["an emoji counts its high surrogate once", "😀", 0xd83d % 360],
  ])("%s", (_label, text, want) => {
    expect(hue(text)).toBe(want);
  });
});

describe("download state", () => {
  test("a newer waiting item wins over a finished one for the same path", () => {
    const base = { node: "n1", member: "Ann", zadud: "z", size: 1, done: 0, error: "", changed: false };
    const items = [
      { ...base, id: 3, path: "a.txt", state: "done" as const },
      { ...base, id: 7, path: "a.txt", state: "waiting" as const },
      { ...base, id: 9, path: "b.txt", state: "failed" as const },
      { ...base, id: 12, path: "a.txt", state: "running" as const, node: "other" },
    ];
    expect(newestItem(items, "n1", "z", "a.txt")?.id).toBe(7);
    expect(newestItem(items, "n1", "z", "c.txt")).toBeUndefined();
  });
});
