import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { attachFrame, call, message, type Snapshot } from "../ipc";
import { Rates } from "../lib/rate";
import { readTab, TAB_KEY, type Tab } from "../lib/prefs";
import { table, type Lang } from "../text";
import { Family } from "../family/Family";
import { Messages } from "../messages/Messages";
import { Personal } from "../personal/Personal";
import { InstanceForm } from "../settings/InstanceForm";
import { Settings } from "../settings/Settings";
import { Page, TextContext, usePage, type PageState } from "./context";
import { HeaderBar, UpdateBanner } from "./Header";
import { Card } from "./widgets";

export const SNAPSHOT_MS = 2000;

function WelcomeCard() {
  const { t, snap } = usePage();
  if (!snap || snap.instance !== null) return null;
  return (
    <Card title={t.welcomeTitle} hint={t.welcomeText} class="welcome">
      <InstanceForm />
    </Card>
  );
}

function TabBar(props: { tab: Tab; choose(t: Tab): void }) {
  const { t, snap } = usePage();
  const tabs: [Tab, string][] = [
    ["personal", t.tabPersonal],
    ["family", t.tabFamily],
    ["messages", t.tabMessages],
    ["settings", t.settings],
  ];
  return (
    <nav class="tabs" role="tablist">
      {tabs.map(([id, label]) => (
        <button
          key={id}
          type="button"
          role="tab"
          id={`tab-${id}`}
          aria-selected={props.tab === id}
          class={props.tab === id ? "active" : ""}
          onClick={() => props.choose(id)}
        >
          {label}
          {id === "messages" && snap && snap.unread > 0 && <span class="count">{snap.unread}</span>}
        </button>
      ))}
    </nav>
  );
}

export function App(props: { lang: Lang }) {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [error, setError] = useState("");
  const [info, setInfo] = useState("");
  const [tab, setTab] = useState<Tab>(() => readTab(localStorage.getItem(TAB_KEY)));
  const [rates, setRates] = useState({ peers: new Map<number, number>(), downloads: new Map<number, number>() });
  const meters = useRef({ peers: new Rates(), downloads: new Rates(true) });

  const poll = useMemo(
    () => () => {
      call("snapshot", {}).then(
        (s) => {
          const now = Date.now();
          const peers = new Map<number, number>();
          for (const p of s.peers) peers.set(p.id, meters.current.peers.sample(String(p.id), p.sent, now));
          meters.current.peers.keepOnly(s.peers.map((p) => String(p.id)));
          const downloads = new Map<number, number>();
          const running = s.family.downloads.filter((d) => d.state === "running");
          for (const d of running) downloads.set(d.id, meters.current.downloads.sample(String(d.id), d.done, now));
          meters.current.downloads.keepOnly(running.map((d) => String(d.id)));
          setRates({ peers, downloads });
          setSnap(s);
        },
        (e) => setError(message(e)),
      );
    },
    [],
  );

  // Before the first paint, so the first snapshot is asked for at once.
  useLayoutEffect(() => {
    attachFrame({ setError, refresh: poll });
    poll();
    const id = setInterval(poll, SNAPSHOT_MS);
    return () => clearInterval(id);
  }, [poll]);

  const choose = (next: Tab) => {
    localStorage.setItem(TAB_KEY, next);
    setTab(next);
  };

  const texts = useMemo(() => ({ lang: props.lang, t: table[props.lang] }), [props.lang]);
  const state: PageState = {
    lang: props.lang,
    t: table[props.lang],
    snap,
    peerRates: rates.peers,
    downloadRates: rates.downloads,
    setInfo,
    openTab: choose,
  };

  return (
    <TextContext.Provider value={texts}>
    <Page.Provider value={state}>
      <UpdateBanner />
      <main class="page">
        <HeaderBar />
        <WelcomeCard />
        {error && (
          <p class="error-line ui-selectable" role="alert">
            {error}
          </p>
        )}
        {info && (
          <p class="info-line ui-selectable" role="status">
            {info}
          </p>
        )}
        <TabBar tab={tab} choose={choose} />
        <div class="tab-content" role="tabpanel" aria-labelledby={`tab-${tab}`}>
          {tab === "personal" && <Personal />}
          {tab === "family" && snap && <Family />}
          {tab === "messages" && snap && <Messages />}
          {tab === "settings" && snap && <Settings />}
        </div>
      </main>
    </Page.Provider>
    </TextContext.Provider>
  );
}
