import type { Group, Msg } from "../ipc";

// The chat's conversations: one per group with other members, then one private conversation
// per other member, listed once under the first group that has them.
export interface Conversation {
  id: string;
  name: string;
  group: string;
  private: boolean;
  members: string[];
  online: boolean | null;
  seen: number;
  last?: Msg;
  unread: number;
}

export function convKey(m: Msg): string {
  return m.with !== "" ? m.with : m.group;
}

export function conversations(groups: Group[], msgs: Msg[], you: string): Conversation[] {
  const list: Conversation[] = [];
  const listed = new Set<string>();
  for (const g of groups) {
    const others = g.members.filter((m) => !m.me);
    if (others.length === 0) continue;
    list.push({
      id: g.code,
      name: g.name,
      group: g.code,
      private: false,
      members: g.members.map((m) => (m.me ? you : m.name)),
      online: null,
      seen: 0,
      unread: 0,
    });
    for (const m of others) {
      if (listed.has(m.node)) continue;
      listed.add(m.node);
      list.push({
        id: m.node,
        name: m.name,
        group: g.code,
        private: true,
        members: [m.name],
        online: m.online,
        seen: m.seen,
        unread: 0,
      });
    }
  }
  const byId = new Map(list.map((c) => [c.id, c]));
  for (const m of msgs) {
    const c = byId.get(convKey(m));
    if (!c) continue;
    // Later in the list wins a tie.
    if (!c.last || m.at >= c.last.at) c.last = m;
    if (!m.read) c.unread++;
  }
  return list
    .map((c, i) => ({ c, i }))
    .sort(
      (a, b) =>
        Number(a.c.private) - Number(b.c.private) ||
        (b.c.last?.at ?? 0) - (a.c.last?.at ?? 0) ||
        a.i - b.i,
    )
    .map(({ c }) => c);
}

export function threadOf(msgs: Msg[], id: string): Msg[] {
  return msgs.filter((m) => convKey(m) === id).sort((a, b) => a.at - b.at || a.id - b.id);
}

// A group's members by node, so pending recipients and senders get names.
export function memberNames(groups: Group[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const g of groups) for (const m of g.members) if (!names.has(m.node)) names.set(m.node, m.name);
  return names;
}
