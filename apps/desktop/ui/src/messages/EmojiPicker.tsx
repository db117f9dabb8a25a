import { useEffect, useMemo, useState } from "preact/hooks";
import { usePage } from "../frame/context";

interface Emoji {
  e: string;
  l: string;
  k: string[];
  g: number;
}
interface Data {
  emojis: Emoji[];
  groups: string[];
}

const cacheKey = (lang: string) => `lumora-emoji-v1-${lang}`;
const loaded = new Map<string, Promise<Data>>();

// The picker's data in the page's language: from its own cache, else from the embedded
// Emojibase files, kept small (emoji, label, tags, group) before it is cached.
function load(lang: string): Promise<Data> {
  let p = loaded.get(lang);
  if (p) return p;
  p = (async () => {
    const cached = localStorage.getItem(cacheKey(lang));
    if (cached) {
      try {
        return JSON.parse(cached) as Data;
      } catch {
        localStorage.removeItem(cacheKey(lang));
      }
    }
    const [data, messages] = await Promise.all([
      fetch(`/emojibase/${lang}/data.json`).then((r) => r.json()),
      fetch(`/emojibase/${lang}/messages.json`).then((r) => r.json()),
    ]);
    type Raw = { emoji: string; label: string; tags?: string[]; group?: number; order?: number };
    const emojis = (data as Raw[])
      .filter((d) => d.group !== undefined && d.group !== 2)
      .sort((a, b) => (a.order ?? 0) - (b.order ?? 0))
      .map((d) => ({ e: d.emoji, l: d.label, k: d.tags ?? [], g: d.group! }));
    const groups: string[] = [];
    for (const g of (messages as { groups: { order: number; message: string }[] }).groups) groups[g.order] = g.message;
    const result = { emojis, groups };
    try {
      localStorage.setItem(cacheKey(lang), JSON.stringify(result));
    } catch {
      // A full storage only costs the next load.
    }
    return result;
  })();
  p.catch(() => loaded.delete(lang));
  loaded.set(lang, p);
  return p;
}

export function EmojiPicker(props: { pick(emoji: string): void }) {
  const { t, lang } = usePage();
  const [data, setData] = useState<Data | null>(null);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState("");
  useEffect(() => {
    let live = true;
    load(lang).then(
      (d) => live && setData(d),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [lang]);
  const found = useMemo(() => {
    if (!data) return [];
    const q = query.trim().toLocaleLowerCase(lang);
    if (q === "") return data.emojis;
    return data.emojis.filter((e) => e.l.toLocaleLowerCase(lang).includes(q) || e.k.some((k) => k.toLocaleLowerCase(lang).includes(q)));
  }, [data, query, lang]);
  return (
    <div class="emoji-picker" role="dialog" aria-label={t.chatEmoji}>
      <input type="search" aria-label={t.chatEmojiSearch} placeholder={t.chatEmojiSearch} value={query} onInput={(e) => setQuery(e.currentTarget.value)} autoFocus />
      {!data ? (
        <p class="muted small">{failed ? t.chatEmojiNone : t.chatLoading}</p>
      ) : found.length === 0 ? (
        <p class="muted small">{t.chatEmojiNone}</p>
      ) : (
        <div class="emoji-grid">
          {found.map((e) => (
            <button key={e.e} type="button" class="emoji" title={e.l} aria-label={e.l} onClick={() => props.pick(e.e)}>
              {e.e}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
