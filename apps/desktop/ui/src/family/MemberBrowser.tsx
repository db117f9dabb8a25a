import { useEffect, useRef, useState } from "preact/hooks";
import { usePage } from "../frame/context";
import { Card } from "../frame/widgets";
import { call, RunWrapper, type EntryView, type Group, type MemberShare, type MemberView } from "../ipc";
import { newestItem } from "../lib/downloads";
import { formatDate, formatSize } from "../lib/format";
import { ItemState } from "./transfer";

function EntryRow(props: { entry: EntryView; member: MemberView; share: MemberShare; searching: boolean; open(path: string): void }) {
  const { t, snap } = usePage();
  const e = props.entry;
  const label = props.searching ? e.path : e.name;
  if (e.is_dir) {
    return (
      <li class="entry dir">
        <button type="button" class="link-button ellipsis" onClick={() => props.open(e.path)}>
          📁 {label}
        </button>
      </li>
    );
  }
  const item = newestItem(snap?.family.downloads ?? [], props.member.node, props.share.id, e.path);
  const target = { node: props.member.node, zadud: props.share.id, path: e.path };
  let action;
  if (item?.state === "done") {
    action = (
      <button type="button" class="secondary small" onClick={() => void RunWrapper("family_open", { id: item.id })}>
        {t.familyOpen}
      </button>
    );
  } else if (item?.state === "waiting" || item?.state === "running") {
    action = (
      <button type="button" class="ghost small" onClick={() => void RunWrapper("family_cancel", { id: item.id })}>
        {t.cancel}
      </button>
    );
  } else {
    action = (
      <button type="button" class="primary small" onClick={() => void RunWrapper("family_download", target)}>
        {props.member.online === true ? t.familyDownload : t.familyDownloadLater}
      </button>
    );
  }
  return (
    <li class="entry file" data-path={e.path}>
      <div class="row spread">
        <div class="grow min0">
          <span class="ellipsis">{label}</span>
          <span class="muted small"> {formatSize(e.size, t.units)}</span>
        </div>
        {action}
      </div>
      {item && <ItemState item={item} bar />}
    </li>
  );
}

function ShareView(props: { member: MemberView; share: MemberShare; several: boolean; back(): void }) {
  const { t, lang } = usePage();
  const [path, setPath] = useState("");
  const [search, setSearch] = useState("");
  const [entries, setEntries] = useState<EntryView[]>([]);
  const asked = useRef(0);
  const { member, share } = props;
  const query = search.trim();

  useEffect(() => {
    // Only the newest question may answer: an older, slower one must not replace it.
    const n = ++asked.current;
    const answer =
      query !== ""
        ? call("family_search", { node: member.node, zadud: share.id, query })
        : call("family_list", { node: member.node, zadud: share.id, path });
    answer.then(
      (list) => n === asked.current && setEntries(list),
      () => n === asked.current && setEntries([]),
    );
  }, [member.node, share.id, share.at, path, query]);

  const parts = path === "" ? [] : path.split("/");
  const open = (p: string) => {
    setSearch("");
    setPath(p);
  };
  return (
    <div class="share-view stack">
      <nav class="row pathbar" aria-label={t.familyPath}>
        {props.several && (
          <button type="button" class="link-button" onClick={props.back}>
            {t.familyAllShares}
          </button>
        )}
        {props.several && <span class="muted">›</span>}
        <button type="button" class="link-button" onClick={() => open("")}>
          {share.name}
        </button>
        {parts.map((p, i) => (
          <span key={i} class="row">
            <span class="muted">›</span>
            <button type="button" class="link-button" onClick={() => open(parts.slice(0, i + 1).join("/"))}>
              {p}
            </button>
          </span>
        ))}
      </nav>
      <div class="row">
        <input type="search" class="grow" aria-label={t.familySearch} placeholder={t.familySearch} value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
        <button type="button" class="primary" onClick={() => void RunWrapper("family_download", { node: member.node, zadud: share.id, path })}>
          {path === "" ? t.familyDownloadAll : t.familyDownloadFolder}
        </button>
      </div>
      <p class="muted small">
        {t.familyListFrom(formatDate(share.at, lang))}
        {!share.complete && ` · ${t.familyIncomplete}`}
      </p>
      {entries.length === 0 ? (
        <p class="muted">{query !== "" ? t.familyNothingFound : t.familyEmpty}</p>
      ) : (
        <ul class="list entries">
          {entries.map((e) => (
            <EntryRow key={e.path} entry={e} member={member} share={share} searching={query !== ""} open={open} />
          ))}
        </ul>
      )}
    </div>
  );
}

export function MemberBrowser(props: { group: Group; member: MemberView; close(): void }) {
  const { t, lang } = usePage();
  const m = props.member;
  const ref = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    ref.current?.scrollIntoView({ block: "nearest" });
    call("family_refresh", {}).catch(() => {});
  }, [m.node]);
  const only = m.shares.length === 1 ? m.shares[0] : null;
  const share = only ?? m.shares.find((s) => s.id === open) ?? null;
  return (
    <div ref={ref} class="member-browser">
      <Card>
        <div class="row spread">
          <h2 class="grow min0">{t.familySharesOf(m.name)}</h2>
          <div class="row">
            <button type="button" class="secondary small" onClick={() => void RunWrapper("family_refresh", {})}>
              {t.familyRefresh}
            </button>
            <button type="button" class="ghost small" onClick={props.close}>
              {t.close}
            </button>
          </div>
        </div>
        {m.online !== true && <p class="muted">{t.familyNotOnline}</p>}
        {share ? (
          <ShareView key={share.id} member={m} share={share} several={m.shares.length > 1} back={() => setOpen(null)} />
        ) : m.shares.length === 0 ? (
          <p class="muted">{t.familyNoList}</p>
        ) : (
          <ul class="list">
            {m.shares.map((s) => (
              <li key={s.id} class="row spread">
                <button type="button" class="link-button strong ellipsis" onClick={() => setOpen(s.id)}>
                  📁 {s.name}
                </button>
                <span class="muted small">{t.familyListFrom(formatDate(s.at, lang))}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
