import { useEffect, useState } from "preact/hooks";
import day from "../assets/header-day.webp";
import night from "../assets/header-night.webp";
import { RunWrapper } from "../ipc";
import { chips, initial, visibleChips, type Chip } from "../lib/chips";
import { formatClock, formatSize } from "../lib/format";
import { usePage } from "./context";
import { isDark, watchTheme } from "./theme";

export function UpdateBanner() {
  const { t, snap } = usePage();
  const [busy, setBusy] = useState(false);
  if (!snap?.update) return null;
  const update = async () => {
    setBusy(true);
    await RunWrapper("update_now", {});
    setBusy(false);
  };
  return (
    <div class="update-banner" role="status">
      <span>{t.updateAvailable(snap.update)}</span>
      <button type="button" disabled={busy} onClick={update}>
        {busy ? t.updating : t.updateNow}
      </button>
    </div>
  );
}

function StatusBadge() {
  const { t, snap } = usePage();
  const host = snap?.host;
  let text = t.starting;
  let tone = "muted";
  let detail = "";
  if (host && host.state !== "starting") {
    detail = host.detail;
    if (host.state === "online") {
      text = t.online;
      tone = "primary";
    } else if (host.state === "offline") {
      text = t.offline(host.detail);
    } else {
      text = t.hostError(host.detail);
      tone = "danger";
    }
  }
  return (
    <span class={`badge status ${tone}`} title={detail} data-state={host?.state ?? "none"}>
      {text}
    </span>
  );
}

function chipTitle(chip: Chip, ctx: ReturnType<typeof usePage>): string {
  const { t, peerRates } = ctx;
  if (chip.member) return `${t.familyLabel} · ${t.familyOnline}`;
  return chip.peers
    .map((p) => {
      const who = p.family ? t.familyLabel : t.quote(p.zadud);
      const rate = formatSize(Math.round(peerRates.get(p.id) ?? 0), t.units);
      const line = t.peerLine(formatClock(p.since), formatSize(p.sent, t.units), rate);
      const reading = p.reading.length > 0 ? t.reading(p.reading.join(", ")) : "";
      return `${who} · ${line}${reading}`;
    })
    .join("\n");
}

function PeopleChips() {
  const ctx = usePage();
  const { snap } = ctx;
  if (!snap) return null;
  const { shown, more } = visibleChips(chips(snap.peers, snap.family.groups));
  if (shown.length === 0) return null;
  return (
    <ul class="chips" aria-label={ctx.t.whoIsConnected}>
      {shown.map((c) => (
        <li key={c.key} class={`chip ${c.family ? "family" : ""}`} title={chipTitle(c, ctx)}>
          <span class="initial">{initial(c.name)}</span>
          <span class="chip-name">{c.name}</span>
          {c.peers.some((p) => p.reading.length > 0) && <span class="reading" aria-hidden="true">↓</span>}
        </li>
      ))}
      {more > 0 && <li class="chip more">+{more}</li>}
    </ul>
  );
}

export function HeaderBar() {
  const { t, snap } = usePage();
  // Only the theme's picture is fetched and decoded; the other comes when the theme changes.
  const [dark, setDark] = useState(isDark);
  useEffect(() => {
    setDark(isDark());
    return watchTheme(setDark);
  }, []);
  return (
    <header class="header">
      {/* Lazy pictures do not hold back the page's load, which is when the window appears. */}
      <img
        key={dark ? "night" : "day"}
        class={`header-picture ${dark ? "night" : "day"}`}
        src={dark ? night : day}
        alt=""
        loading="lazy"
        decoding="async"
      />
      <div class="header-content">
        <div class="title">
          <h1>
            Lumora Zadud {snap && <small>v{snap.version}</small>}
          </h1>
          <p class="tagline">{t.tagline}</p>
        </div>
        <div class="header-side">
          <StatusBadge />
          <PeopleChips />
        </div>
      </div>
    </header>
  );
}
