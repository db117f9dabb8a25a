import { describe, expect, test } from "vitest";
import { expiry, formatSize, relativePast } from "../../src/lib/format";
import { table } from "../../src/text";

const { en, fr, es } = table;
const nb = "\u00a0";
const KiB = 1024;
// Intl puts no-break spaces inside its phrases; the tables write plain ones.
const plain = (s: string) => s.replace(/[\u00a0\u202f]/g, " ");

describe("sizes", () => {
  test.each([
    ["a size below 1024 is shown unchanged, without decimals", 1023, en.units, "en-US", "1023 B"],
    ["zero stays in bytes", 0, en.units, "en-US", "0 B"],
    ["exactly 1024 moves to the next unit with one decimal", KiB, en.units, "en-US", "1.0 KB"],
    ["one decimal, rounded", 1.26 * KiB * KiB, en.units, "en-US", "1.3 MB"],
    ["the fifth unit is the last: larger sizes keep growing in it", 2000 * KiB ** 4, en.units, "en-US", "2,000.0 TB"],
    ["the digits follow the system's locale, not the language", 1.5 * KiB ** 3, en.units, "fr-FR", "1,5 GB"],
    ["the units follow the chosen language", 1.5 * KiB ** 3, fr.units, "en-US", "1.5 Go"],
    ["French locale groups thousands with its own space", 12345.67 * KiB ** 4, fr.units, "fr-FR", `12${"\u202f"}345,7 To`],
    ["Spanish units are the English ones", 3 * KiB, es.units, "es-ES", "3,0 KB"],
  ])("%s", (_label, bytes, units, locale, want) => {
    expect(formatSize(bytes, units, locale).replace(/\u00a0/g, " ")).toBe(want.replace(/\u00a0/g, " "));
  });
});

describe("relative past times", () => {
  const now = 1_800_000_000;
  test.each([
    ["a few seconds still read one minute, never zero", 10, "en", "1 min. ago"],
    ["a time in the future counts as now", -500, "en", "1 min. ago"],
    ["minutes are rounded", 150, "en", "3 min. ago"],
    ["at an hour it switches to hours", 3600, "en", "1 hr. ago"],
    ["hours are rounded", 5 * 3600 + 1900, "fr", "il y a 6 h"],
    ["at a day it switches to days", 86400 * 2, "es", "hace 2 d"],
  ])("%s", (_label, ago, lang, want) => {
    expect(plain(relativePast(now - ago, now, lang))).toBe(want);
  });
});

describe("invitation expiry", () => {
  const text = (v: number | null, lang: string) => {
    const e = expiry(v, lang);
    return e.kind === "in" ? e.text : e.kind;
  };
  test.each([
    ["no expiry", null, "en", "none"],
    ["zero has expired", 0, "en", "expired"],
    ["days are whole days, rounded down", 86400 * 2 + 86399, "en", "in 2 days"],
    ["hours are rounded down", 3600 * 5 + 3599, "en", "in 5 hr."],
    ["minutes are rounded up, so a few seconds are a minute", 5, "en", "in 1 min."],
    ["in French", 86400 * 3, "fr", "dans 3 j"],
  ])("%s", (_label, v, lang, want) => {
    expect(plain(text(v, lang))).toBe(want);
  });
});

describe("plurals", () => {
  test.each([
    ["English: 0 is plural", en.totalSent(0, "0", "0 B"), "Since installation: 0 files sent, 0 B in total"],
    ["English: 1 is singular", en.totalSent(1, "1", "3 B"), "Since installation: 1 file sent, 3 B in total"],
    ["English: 2 is plural", en.familyCount(2), "2 computers"],
    ["French: 0 is singular", fr.totalSent(0, "0", "0 o"), `Depuis l’installation${nb}: 0${nb}fichier envoyé, 0 o au total`],
    ["French: 1 is singular", fr.familyBrowse(1), `1${nb}dossier`],
    ["French: above 1 marks noun and participle", fr.totalSent(2, "2", "5 o"), `Depuis l’installation${nb}: 2${nb}fichiers envoyés, 5 o au total`],
    ["Spanish: 0 is plural, participle too", es.totalSent(0, "0", "0 B"), "Desde la instalación: 0 archivos enviados, 0 B en total"],
    ["Spanish: 1 is singular", es.familyBrowse(1), "1 carpeta"],
    ["Spanish: a noun ending in a consonant takes -es", es.familyCount(3), "3 ordenadores"],
  ])("%s", (_label, got, want) => {
    expect(got).toBe(want);
  });
});
