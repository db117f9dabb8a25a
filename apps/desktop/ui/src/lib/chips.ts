import type { Group, MemberView, Peer } from "../ipc";

// One chip per person in the header: guests merged by invitation name and family flag, then
// the online members that no family chip names yet.
export interface Chip {
  key: string;
  name: string;
  family: boolean;
  peers: Peer[];
  member?: MemberView;
}

export const MAX_CHIPS = 4;

export function chips(peers: Peer[], groups: Group[]): Chip[] {
  const out: Chip[] = [];
  const byKey = new Map<string, Chip>();
  for (const p of peers) {
    const key = `${p.family ? "f" : "g"}:${p.invite}`;
    let chip = byKey.get(key);
    if (!chip) {
      chip = { key, name: p.invite, family: p.family, peers: [] };
      byKey.set(key, chip);
      out.push(chip);
    }
    chip.peers.push(p);
  }
  const shown = new Set(out.filter((c) => c.family).map((c) => c.name));
  for (const g of groups) {
    for (const m of g.members) {
      if (m.me || m.online !== true || shown.has(m.name)) continue;
      shown.add(m.name);
      out.push({ key: `m:${m.node}`, name: m.name, family: true, peers: [], member: m });
    }
  }
  return out;
}

export function visibleChips(all: Chip[]): { shown: Chip[]; more: number } {
  if (all.length <= MAX_CHIPS) return { shown: all, more: 0 };
  return { shown: all.slice(0, MAX_CHIPS), more: all.length - MAX_CHIPS };
}

export function initial(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toLocaleUpperCase() : "?";
}
