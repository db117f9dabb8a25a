import { readTheme, THEME_KEY, toggledTheme } from "../lib/prefs";

const media = () => window.matchMedia("(prefers-color-scheme: dark)");
const watchers = new Set<(dark: boolean) => void>();

export function isDark(): boolean {
  return document.documentElement.classList.contains("dark");
}

// Called with the new value whenever the applied theme changes; returns the way to stop.
export function watchTheme(fn: (dark: boolean) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

function setClass(dark: boolean) {
  const root = document.documentElement;
  if (root.classList.contains("dark") === dark && root.classList.contains("light") === !dark) return;
  // Colours switch at once: transitions would animate every card for a moment.
  root.classList.add("no-transitions");
  root.classList.toggle("dark", dark);
  root.classList.toggle("light", !dark);
  requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove("no-transitions")));
  for (const fn of watchers) fn(dark);
}

function apply() {
  const theme = readTheme(localStorage.getItem(THEME_KEY));
  setClass(theme === "system" ? media().matches : theme === "dark");
}

function typing(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.isContentEditable ||
    target instanceof HTMLInputElement ||
    target instanceof HTMLTextAreaElement ||
    target instanceof HTMLSelectElement
  );
}

export function applyTheme() {
  apply();
  media().addEventListener("change", apply);
  // Another page of the same storage changed the theme.
  window.addEventListener("storage", (e) => {
    if (e.key === THEME_KEY || e.key === null) apply();
  });
  window.addEventListener("keydown", (e) => {
    if (e.key !== "d" && e.key !== "D") return;
    if (e.repeat || e.ctrlKey || e.altKey || e.metaKey) return;
    if (typing(e.target) || typing(document.activeElement)) return;
    const next = toggledTheme(readTheme(localStorage.getItem(THEME_KEY)), media().matches);
    localStorage.setItem(THEME_KEY, next);
    apply();
  });
}
