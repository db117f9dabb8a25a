// The one door to the back end: every command the page may call, typed from the command
// table, and the wrapper that reports failures in the error line and refreshes the state.
declare global {
  interface Window {
    lumora?: { invoke(name: string, args?: unknown): Promise<unknown> };
  }
}

export type HostState =
  | { state: "starting" }
  | { state: "online" | "offline" | "error"; detail: string };

export interface Peer {
  id: number;
  invite: string;
  zadud: string;
  since: number;
  sent: number;
  reading: string[];
  left?: number;
  family: boolean;
}

export interface Sent {
  invite: string;
  zadud: string;
  path: string;
  size: number;
  at: number;
  family: boolean;
}

export interface InviteView {
  id: string;
  name: string;
  download: boolean;
  expires_in: number | null;
}

export interface ZadudView {
  id: string;
  name: string;
  path: string;
  family: boolean;
  groups: string[];
  invites: InviteView[];
}

export interface MemberShare {
  id: string;
  name: string;
  at: number;
  complete: boolean;
}

export interface MemberView {
  name: string;
  node: string;
  me: boolean;
  organizer: boolean;
  online: boolean | null;
  seen: number;
  shares: MemberShare[];
}

export interface PendingInvite {
  name: string;
  expires: number;
  email: string | null;
  mailed: number | null;
}

export interface Group {
  name: string;
  code: string;
  organizer: boolean;
  members: MemberView[];
  invites: PendingInvite[];
}

export type Step = "waiting" | "running" | "done" | "failed";

export interface Item {
  id: number;
  node: string;
  member: string;
  zadud: string;
  path: string;
  size: number;
  mtime_ns?: number;
  dest?: string;
  state: Step;
  done: number;
  error: string;
  changed: boolean;
}

export interface Snapshot {
  host: HostState;
  instance: string | null;
  autostart: boolean;
  files: number;
  bytes: number;
  peers: Peer[];
  recent: Sent[];
  shares: ZadudView[];
  family: { groups: Group[]; downloads: Item[] };
  unread: number;
  version: string;
  update: string | null;
}

export interface Msg {
  id: number;
  from: string;
  group: string;
  with: string;
  text: string;
  at: number;
  pending: string[];
  read: boolean;
}

export interface ChatView {
  rev: number;
  msgs: Msg[];
}

export interface EntryView {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  mtime?: number;
}

export interface NewInvite {
  name: string;
  link: string;
  whatsapp: string;
  qr_svg: string;
}

export interface NewFamilyInvite extends NewInvite {
  family: string;
  invite: string;
  email: string | null;
  mail_error: string | null;
}

type None = Record<string, never>;

// Each command's arguments and result.
export interface Commands {
  snapshot: [None, Snapshot];
  set_lang: [{ lang: string }, null];
  chat_list: [{ rev: number }, ChatView | null];
  chat_read: [{ conv: string }, null];
  chat_send: [{ group: string; to: string | null; text: string }, null];
  "plugin:dialog|open": [{ options: { directory: true; multiple: false } }, string | null];
  "plugin:opener|open_url": [{ url: string }, null];
  add_zadud: [{ path: string; name: null }, null];
  remove_zadud: [{ id: string }, null];
  revoke: [{ id: string }, null];
  create_invite: [{ zadud: string; name: string; download: boolean; hours: number }, NewInvite];
  set_instance: [{ address: string }, string];
  set_autostart: [{ enabled: boolean }, null];
  update_now: [None, null];
  family_create: [{ name: string; me: string }, null];
  family_join: [{ input: string }, string];
  family_leave: [{ family: string }, null];
  family_invite: [{ family: string; name: string; email: string | null }, NewFamilyInvite];
  family_cancel_invite: [{ family: string; name: string }, null];
  family_remove: [{ family: string; node: string }, null];
  family_add_zadud: [{ path: string; family: string }, null];
  family_set_visible: [{ zadud: string; family: string; visible: false }, null];
  family_refresh: [None, null];
  family_list: [{ node: string; zadud: string; path: string }, EntryView[]];
  family_search: [{ node: string; zadud: string; query: string }, EntryView[]];
  family_download: [{ node: string; zadud: string; path: string }, number];
  family_open: [{ id: number }, null];
  family_cancel: [{ id: number }, null];
}

export type Command = keyof Commands;
export type Args<K extends Command> = Commands[K][0];
export type Result<K extends Command> = Commands[K][1];

export function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}

// A direct call: the caller decides what a failure means.
export function call<K extends Command>(name: K, args: Args<K>): Promise<Result<K>> {
  const bridge = window.lumora;
  if (!bridge) return Promise.reject(new Error("no back end"));
  return bridge.invoke(name, args) as Promise<Result<K>>;
}

interface Frame {
  setError(text: string): void;
  refresh(): void;
}

let frame: Frame = { setError: () => {}, refresh: () => {} };

// The page frame tells the wrapper where the error line is and how to refresh the state.
export function attachFrame(f: Frame) {
  frame = f;
}

// Clears the error line, awaits the command, shows its failure there and always asks for a
// fresh snapshot. Undefined means failure: forms keep their input, panels stay closed.
export async function RunWrapper<K extends Command>(
  name: K,
  args: Args<K>,
): Promise<Result<K> | undefined> {
  frame.setError("");
  try {
    return await call(name, args);
  } catch (e) {
    frame.setError(message(e));
    return undefined;
  } finally {
    frame.refresh();
  }
}
