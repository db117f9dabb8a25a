import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { nowSeconds, usePage } from "../frame/context";
import { Card } from "../frame/widgets";
import { call, message, type Msg } from "../ipc";
import { conversations, memberNames, threadOf, type Conversation } from "../lib/conversations";
import { isEmojiOnly, hue, initials } from "../lib/emoji";
import { daysAgo, formatClock, formatLongDay, formatShortDay, relativePast } from "../lib/format";
import { EmojiPicker } from "./EmojiPicker";

export const CHAT_MS = 1000;
const MAX_TEXT = 4000;

function Avatar(props: { conv: Conversation }) {
  const c = props.conv;
  return (
    <span class="avatar" style={{ background: `oklch(0.62 0.13 ${hue(c.id)})` }} aria-hidden="true">
      {c.private ? initials(c.name) : "👪"}
      {c.private && c.online === true && <span class="online-dot" />}
    </span>
  );
}

function useStatus() {
  const { t, lang } = usePage();
  return (c: Conversation) => {
    if (c.online === true) return t.familyOnline;
    if (c.seen > 0) return t.familySeen(relativePast(c.seen, nowSeconds(), lang));
    return t.familyOffline;
  };
}

function listTime(at: number, lang: string, t: ReturnType<typeof usePage>["t"]): string {
  const d = daysAgo(at, nowSeconds());
  if (d <= 0) return formatClock(at, lang);
  if (d === 1) return t.chatYesterday;
  return formatShortDay(at, lang);
}

function ConversationList(props: { convs: Conversation[]; open: string | null; names: Map<string, string>; choose(id: string): void }) {
  const { t, lang } = usePage();
  const status = useStatus();
  const preview = (c: Conversation) => {
    const m = c.last;
    if (!m) return c.private ? status(c) : c.members.join(", ");
    if (m.from === "") return t.chatFrom(t.chatYou, m.text);
    if (!c.private) return t.chatFrom(props.names.get(m.from) ?? "?", m.text);
    return m.text;
  };
  const section = (title: string, list: Conversation[]) =>
    list.length > 0 && (
      <>
        <h3 class="conv-title">{title}</h3>
        <ul class="list convs">
          {list.map((c) => (
            <li key={c.id}>
              <button type="button" class={`conv ${props.open === c.id ? "active" : ""}`} data-conv={c.id} onClick={() => props.choose(c.id)}>
                <Avatar conv={c} />
                <span class="conv-body">
                  <span class="row spread">
                    <span class="strong ellipsis">{c.name}</span>
                    {c.last && <span class="muted small">{listTime(c.last.at, lang, t)}</span>}
                  </span>
                  <span class="row spread">
                    <span class="muted small ellipsis">{preview(c)}</span>
                    {c.unread > 0 && <span class="count">{c.unread}</span>}
                  </span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      </>
    );
  return (
    <div class="conv-list">
      {section(t.chatToEveryone, props.convs.filter((c) => !c.private))}
      {section(t.chatPrivateTitle, props.convs.filter((c) => c.private))}
    </div>
  );
}

function dayLabel(at: number, lang: string, t: ReturnType<typeof usePage>["t"]): string {
  const d = daysAgo(at, nowSeconds());
  if (d <= 0) return t.chatToday;
  if (d === 1) return t.chatYesterday;
  return formatLongDay(at, lang);
}

function ChatThread(props: { conv: Conversation; msgs: Msg[]; names: Map<string, string>; back(): void; sent(): void }) {
  const { t, lang } = usePage();
  const status = useStatus();
  const c = props.conv;
  const thread = threadOf(props.msgs, c.id);
  const body = useRef<HTMLDivElement>(null);
  // Only the thread scrolls to its end: the page itself stays where the person left it.
  useEffect(() => {
    const el = body.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [thread.length, c.id]);
  let lastDay = -1;
  let lastFrom: string | null = null;
  return (
    <div class="thread">
      <div class="thread-head row">
        <button type="button" class="ghost small back" onClick={props.back} aria-label={t.chatBack}>
          ‹ {t.chatBack}
        </button>
        <Avatar conv={c} />
        <div class="grow min0">
          <div class="strong ellipsis">{c.name}</div>
          <div class="muted small ellipsis">
            {c.private ? `${t.chatPrivate} · ${status(c)}` : t.chatReadByAll(c.members.join(", "))}
          </div>
        </div>
      </div>
      <div class="thread-body" ref={body}>
        {thread.length === 0 && <p class="muted center">{t.chatEmpty}</p>}
        {thread.map((m) => {
          const day = Math.floor(new Date(m.at * 1000).setHours(0, 0, 0, 0) / 1000);
          const newDay = day !== lastDay;
          const showName = !c.private && m.from !== "" && (newDay || m.from !== lastFrom);
          lastDay = day;
          lastFrom = m.from;
          const mine = m.from === "";
          const pending = m.pending.map((n) => props.names.get(n)).filter((n): n is string => n !== undefined);
          return (
            <div key={`${m.from}:${m.id}`} class="msg-wrap">
              {newDay && <div class="day-sep">{dayLabel(m.at, lang, t)}</div>}
              <div class={`msg ${mine ? "mine" : "theirs"}`}>
                {showName && (
                  <div class="sender" style={{ color: `oklch(0.55 0.15 ${hue(m.from)})` }}>
                    {props.names.get(m.from) ?? "?"}
                  </div>
                )}
                <div class={`text ui-selectable ${isEmojiOnly(m.text) ? "big" : ""}`}>{m.text}</div>
                <div class="meta">
                  {formatClock(m.at, lang)}
                  {mine &&
                    (m.pending.length > 0 ? (
                      <span class="mark" title={t.chatWaiting(pending.join(", "))}>✓</span>
                    ) : (
                      <span class="mark" title={t.chatDelivered}>✓✓</span>
                    ))}
                </div>
              </div>
            </div>
          );
        })}
      </div>
      <ChatComposer conv={c} sent={props.sent} />
    </div>
  );
}

function ChatComposer(props: { conv: Conversation; sent(): void }) {
  const { t } = usePage();
  const c = props.conv;
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [picker, setPicker] = useState(false);
  const [busy, setBusy] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 144)}px`;
  }, [text]);
  const send = async () => {
    const trimmed = text.trim();
    if (trimmed === "" || busy) return;
    setBusy(true);
    try {
      await call("chat_send", { group: c.group, to: c.private ? c.id : null, text: trimmed });
      setText("");
      setError("");
      setPicker(false);
      props.sent();
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  const insert = (emoji: string) => {
    const el = area.current;
    const start = el?.selectionStart ?? text.length;
    const end = el?.selectionEnd ?? text.length;
    const next = (text.slice(0, start) + emoji + text.slice(end)).slice(0, MAX_TEXT);
    setText(next);
    const at = start + emoji.length;
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(at, at);
    });
  };
  return (
    <div class="composer">
      {error && (
        <p class="error-text small ui-selectable" role="alert">
          {error}
        </p>
      )}
      {picker && <EmojiPicker pick={insert} />}
      <div class="row">
        <button type="button" class="ghost emoji-toggle" aria-label={t.chatEmoji} title={t.chatEmoji} aria-expanded={picker} onClick={() => setPicker(!picker)}>
          🙂
        </button>
        <textarea
          ref={area}
          rows={1}
          maxLength={MAX_TEXT}
          value={text}
          placeholder={c.private ? t.chatWriteOne(c.name) : t.chatWriteAll(c.name)}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") setPicker(false);
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="button" class="primary" disabled={text.trim() === "" || busy} onClick={() => void send()}>
          {t.chatSend}
        </button>
      </div>
    </div>
  );
}

export function Messages() {
  const { t, snap, openTab } = usePage();
  const [chat, setChat] = useState<{ rev: number; msgs: Msg[] }>({ rev: 0, msgs: [] });
  const [picked, setPicked] = useState<string | null>(null);
  const rev = useRef(0);
  const fetchChat = useMemo(
    () => () =>
      call("chat_list", { rev: rev.current }).then(
        (v) => {
          if (!v) return;
          rev.current = v.rev;
          setChat(v);
        },
        () => {},
      ),
    [],
  );
  useEffect(() => {
    rev.current = 0;
    void fetchChat();
    const id = setInterval(fetchChat, CHAT_MS);
    return () => clearInterval(id);
  }, [fetchChat]);

  const groups = snap?.family.groups ?? [];
  const convs = conversations(groups, chat.msgs, t.chatYou);
  const names = memberNames(groups);
  const openId = picked ?? convs.find((c) => !c.private)?.id ?? null;
  const open = convs.find((c) => c.id === openId) ?? null;
  const unread = open?.unread ?? 0;
  useEffect(() => {
    if (!open || unread === 0) return;
    call("chat_read", { conv: open.id })
      .catch(() => {})
      .then(fetchChat);
  }, [open?.id, unread]);

  if (convs.length === 0) {
    return (
      <Card title={t.chatNoGroupTitle} hint={t.chatNoGroup}>
        <button type="button" class="primary" onClick={() => openTab("family")}>
          {t.chatGoFamily}
        </button>
      </Card>
    );
  }
  return (
    <div class={`chat card ${picked ? "picked" : ""}`}>
      <ConversationList convs={convs} open={openId} names={names} choose={setPicked} />
      {open ? (
        <ChatThread conv={open} msgs={chat.msgs} names={names} back={() => setPicked(null)} sent={() => void fetchChat()} />
      ) : (
        <p class="muted">{t.chatPick}</p>
      )}
    </div>
  );
}
