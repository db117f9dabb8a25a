import { useState } from "preact/hooks";
import { nowSeconds, usePage, useTexts } from "../frame/context";
import { Badge, Card, ConfirmButton, memo } from "../frame/widgets";
import { RunWrapper, type NewInvite, type ZadudView } from "../ipc";
import { expiry, formatCount, formatSize, lastPart, relativePast } from "../lib/format";
import { InviteForm, InviteLinkPanel } from "./Invite";

function RecentCard() {
  const { t, snap, lang } = usePage();
  if (!snap) return null;
  const recent = snap.recent.filter((r) => !r.family).slice(0, 5);
  if (recent.length === 0) return null;
  const now = nowSeconds();
  return (
    <Card
      title={t.recentTitle}
      hint={t.totalSent(snap.files, formatCount(snap.files), formatSize(snap.bytes, t.units))}
    >
      <ul class="list">
        {recent.map((r, i) => (
          <li key={i}>
            <span class="strong ellipsis" title={r.path}>
              {lastPart(r.path)}
            </span>
            <span class="muted small">
              {t.recentLine(r.invite, r.zadud, formatSize(r.size, t.units), relativePast(r.at, now, lang))}
            </span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

export function expiryText(t: ReturnType<typeof usePage>["t"], expiresIn: number | null, lang: string): string {
  const e = expiry(expiresIn, lang);
  if (e.kind === "none") return t.noExpiry;
  if (e.kind === "expired") return t.expired;
  return t.expires(e.text);
}

// A share on this tab: one that is not a family share, or a family share that guests hold
// invitations to.
export function shownOnPersonal(z: ZadudView): boolean {
  return !z.family || z.invites.length > 0;
}

type CardProps = { zadud: ZadudView; inviting: boolean; onInvite(): void; onDone(i: NewInvite): void; onCancel(): void };

// Every poll brings every share anew; a card whose share did not change is not drawn again.
const ZadudCard = memo(
  ZadudCardBody,
  (a: CardProps, b: CardProps) => a.inviting === b.inviting && JSON.stringify(a.zadud) === JSON.stringify(b.zadud),
);

function ZadudCardBody(props: CardProps) {
  const { t, lang } = useTexts();
  const z = props.zadud;
  const stop = async () => {
    if (z.family) {
      // The folder stays visible to the family: only the guests lose their way in.
      for (const inv of z.invites) await RunWrapper("revoke", { id: inv.id });
    } else {
      await RunWrapper("remove_zadud", { id: z.id });
    }
  };
  return (
    <Card class="zadud">
      <div class="row spread">
        <div class="grow min0">
          <h3 class="ellipsis">{z.name}</h3>
          <p class="muted small path ui-selectable">{z.path}</p>
        </div>
        <div class="row">
          <button type="button" class="primary" onClick={props.onInvite}>
            {t.invite}
          </button>
          <ConfirmButton label={t.stopZadud} title={t.stopZadudTitle(z.name)} text={t.stopZadudText} action={stop} />
        </div>
      </div>
      {props.inviting && <InviteForm zadud={z} onDone={props.onDone} onCancel={props.onCancel} />}
      {z.invites.length === 0 ? (
        <p class="muted small">{t.noInvites}</p>
      ) : (
        <ul class="list invites">
          {z.invites.map((inv) => (
            <li key={inv.id} class="row spread">
              <div class="row grow min0">
                <span class="strong ellipsis">{inv.name}</span>
                <Badge tone={inv.download ? "accent" : "muted"}>{inv.download ? t.rightsBrowseDownload : t.rightsBrowse}</Badge>
                <span class="muted small">{expiryText(t, inv.expires_in, lang)}</span>
              </div>
              <ConfirmButton
                small
                label={t.revoke}
                title={t.revokeTitle(inv.name)}
                text={t.revokeText}
                action={() => RunWrapper("revoke", { id: inv.id })}
              />
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export function Personal() {
  const { t, snap } = usePage();
  const [inviting, setInviting] = useState<string | null>(null);
  const [link, setLink] = useState<NewInvite | null>(null);
  const choose = async () => {
    const path = await RunWrapper("plugin:dialog|open", { options: { directory: true, multiple: false } });
    if (typeof path === "string" && path !== "") await RunWrapper("add_zadud", { path, name: null });
  };
  return (
    <>
      <RecentCard />
      <Card title={t.zadudWhatTitle} hint={t.zadudWhatText}>
        <button type="button" class="primary" onClick={choose}>
          {t.chooseFolder}
        </button>
      </Card>
      {link && <InviteLinkPanel invite={link} onClose={() => setLink(null)} />}
      {snap?.shares.filter(shownOnPersonal).map((z) => (
        <ZadudCard
          key={z.id}
          zadud={z}
          inviting={inviting === z.id}
          onInvite={() => {
            setLink(null);
            setInviting(z.id);
          }}
          onCancel={() => setInviting(null)}
          onDone={(inv) => {
            setInviting(null);
            setLink(inv);
          }}
        />
      ))}
    </>
  );
}
