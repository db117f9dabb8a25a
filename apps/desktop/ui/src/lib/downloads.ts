import type { Item } from "../ipc";

// A file's download state is its newest queue item: a finished download followed by a new
// one for the same path shows the new one.
export function newestItem(items: Item[], node: string, zadud: string, path: string): Item | undefined {
  let best: Item | undefined;
  for (const it of items) {
    if (it.node === node && it.zadud === zadud && it.path === path && (!best || it.id > best.id)) best = it;
  }
  return best;
}

export function latestItems(items: Item[], n: number): Item[] {
  return [...items].sort((a, b) => b.id - a.id).slice(0, n);
}
