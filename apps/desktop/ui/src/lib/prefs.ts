import { LANGS, type Lang } from "../text";

// What the page keeps in local storage, read with its fallbacks.
export const TABS = ["personal", "family", "messages", "settings"] as const;
export type Tab = (typeof TABS)[number];
export type Theme = "light" | "dark" | "system";

export const TAB_KEY = "lumora-tab";
export const LANG_KEY = "lang";
export const THEME_KEY = "theme";

export function readTab(stored: string | null): Tab {
  return (TABS as readonly string[]).includes(stored ?? "") ? (stored as Tab) : "personal";
}

export function readTheme(stored: string | null): Theme {
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function isLang(v: string | null): v is Lang {
  return (LANGS as readonly string[]).includes(v ?? "");
}

// The stored choice, else the first preferred language the page speaks, else English.
export function pickLang(stored: string | null, preferred: readonly string[]): Lang {
  if (isLang(stored)) return stored;
  for (const l of preferred) {
    const code = l.slice(0, 2).toLowerCase();
    if (isLang(code)) return code;
  }
  return "en";
}

// The "d" key: dark becomes light, light dark, and the system choice its opposite.
export function toggledTheme(current: Theme, systemDark: boolean): Theme {
  if (current === "system") return systemDark ? "light" : "dark";
  return current === "dark" ? "light" : "dark";
}
