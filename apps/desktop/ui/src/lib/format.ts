// How sizes, times and dates read on the page.

// Building an Intl formatter costs far more than using one, and a snapshot formats hundreds
// of values: one formatter per locale and style, made once.
const formatters = new Map<string, unknown>();
function cached<T>(key: string, make: () => T): T {
  let f = formatters.get(key) as T | undefined;
  if (f === undefined) {
    f = make();
    formatters.set(key, f);
  }
  return f;
}
const numberFormat = (locale: string | undefined, o: Intl.NumberFormatOptions) =>
  cached(`n|${locale}|${JSON.stringify(o)}`, () => new Intl.NumberFormat(locale, o));
const dateFormat = (locale: string | undefined, o: Intl.DateTimeFormatOptions) =>
  cached(`d|${locale}|${JSON.stringify(o)}`, () => new Intl.DateTimeFormat(locale, o));
const oneDecimal = { minimumFractionDigits: 1, maximumFractionDigits: 1 };
const whole = {};
const dayMonthTime = { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" } as const;
const clock = { hour: "2-digit", minute: "2-digit" } as const;
const shortDay = { day: "numeric", month: "short" } as const;
const longDay = { weekday: "long", day: "numeric", month: "long" } as const;

// Bytes in the largest of the five units that keeps the number at 1024 or above: the digits
// follow the system's locale (so they group as the user expects), the unit the chosen language.
export function formatSize(bytes: number, units: readonly string[], locale?: string): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${bytes} ${units[0]}`;
  const digits = numberFormat(locale, oneDecimal).format(value);
  return `${digits} ${units[unit]}`;
}

export function formatCount(n: number, locale?: string): string {
  return numberFormat(locale, whole).format(n);
}

function relative(lang: string, value: number, unit: Intl.RelativeTimeFormatUnit): string {
  return cached(`r|${lang}`, () => new Intl.RelativeTimeFormat(lang, { style: "short", numeric: "always" })).format(
    value,
    unit,
  );
}

// A past moment (seen, sent) relative to now, both in Unix seconds.
export function relativePast(at: number, now: number, lang: string): string {
  const s = Math.max(0, now - at);
  if (s < 3600) return relative(lang, -Math.max(1, Math.round(s / 60)), "minute");
  if (s < 86400) return relative(lang, -Math.round(s / 3600), "hour");
  return relative(lang, -Math.round(s / 86400), "day");
}

// What remains of an invitation: null has no expiry, 0 or less has expired.
export type Expiry = { kind: "none" } | { kind: "expired" } | { kind: "in"; text: string };

export function expiry(expiresIn: number | null, lang: string): Expiry {
  if (expiresIn === null) return { kind: "none" };
  if (expiresIn <= 0) return { kind: "expired" };
  if (expiresIn >= 86400) return { kind: "in", text: relative(lang, Math.floor(expiresIn / 86400), "day") };
  if (expiresIn >= 3600) return { kind: "in", text: relative(lang, Math.floor(expiresIn / 3600), "hour") };
  return { kind: "in", text: relative(lang, Math.ceil(expiresIn / 60), "minute") };
}

// Day, month in full, hours and minutes: list dates and invitation expiries.
export function formatDate(at: number, lang: string): string {
  return dateFormat(lang, dayMonthTime).format(new Date(at * 1000));
}

export function formatClock(at: number, locale?: string): string {
  return dateFormat(locale, clock).format(new Date(at * 1000));
}

function dayStart(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Whole local days between a moment and now: 0 today, 1 yesterday.
export function daysAgo(at: number, now: number): number {
  return Math.round((dayStart(new Date(now * 1000)) - dayStart(new Date(at * 1000))) / 86400000);
}

export function formatShortDay(at: number, lang: string): string {
  return dateFormat(lang, shortDay).format(new Date(at * 1000));
}

export function formatLongDay(at: number, lang: string): string {
  return dateFormat(lang, longDay).format(new Date(at * 1000));
}

export function lastPart(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? path : path.slice(at + 1);
}
