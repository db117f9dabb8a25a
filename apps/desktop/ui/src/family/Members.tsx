import { useState } from "preact/hooks";
import { nowSeconds, usePage } from "../frame/context";
import { Badge, Card, ConfirmButton } from "../frame/widgets";
import { RunWrapper, type Group, type MemberView, type NewFamilyInvite, type ZadudView } from "../ipc";
import { initial } from "../lib/chips";
import { formatDate, relativePast } from "../lib/format";
import { LinkPanel } from "../personal/Invite";

export function memberStatus(t: ReturnType<typeof usePage>["t"], m: MemberView, now: number, lang: string): string {
  if (m.online === true) return t.familyOnline;
  if (m.seen > 0) return t.familySeen(relativePast(m.seen, now, lang));
  return t.familyOffline;
}

async function chooseFamilyFolder(code: string) {
  const path = await RunWrapper("plugin:dialog|open", { options: { directory: true, multiple: false } });
  if (typeof path === "string" && path !== "") await RunWrapper("family_add_zadud", { path, family: code });
}

export function mySharesFor(shares: ZadudView[], code: string): ZadudView[] {
  return shares.filter((z) => z.groups.includes(code));
}

export function MemberList(props: { group: Group; browse(node: string): void; others?: boolean; manage?: boolean }) {
  const { t, snap, lang } = usePage();
  const [mineOpen, setMineOpen] = useState(false);
  const now = nowSeconds();
  const g = props.group;
  const members = props.others ? g.members.filter((m) => !m.me) : g.members;
  const mine = mySharesFor(snap?.shares ?? [], g.code);
  return (
    <ul class="list members">
      {members.map((m) => (
        <li key={m.node} class="member">
          <div class="row spread">
            <div class="row grow min0">
              <span class="initial">{initial(m.name)}</span>
              <span class="grow min0">
                <span class="strong">{m.name}</span>
                {m.organizer && <span class="muted"> · {t.familyOrganizer}</span>}
                <span class="status small">
                  {m.me ? (
                    <Badge tone="primary">{t.familyThisComputer}</Badge>
                  ) : (
                    <>
                      <span class={`dot ${m.online === true ? "on" : ""}`} aria-hidden="true" />
                      {memberStatus(t, m, now, lang)}
                    </>
                  )}
                </span>
              </span>
            </div>
            <div class="row">
              {m.me ? (
                <button type="button" class="secondary" aria-expanded={mineOpen} onClick={() => setMineOpen(!mineOpen)}>
                  {t.familyBrowse(mine.length)}
                </button>
              ) : (
                <button type="button" class="secondary" onClick={() => props.browse(m.node)}>
                  {t.familyBrowse(m.shares.length)}
                </button>
              )}
              {props.manage && g.organizer && !m.me && (
                <ConfirmButton
                  small
                  label={t.familyRemove}
                  title={t.familyRemoveTitle(m.name)}
                  text={t.familyRemoveText}
                  action={() => RunWrapper("family_remove", { family: g.code, node: m.node })}
                />
              )}
            </div>
          </div>
          {m.me && mineOpen && <MyFamilyFolders group={g} titled={false} />}
        </li>
      ))}
    </ul>
  );
}

export function MyFamilyFolders(props: { group: Group; titled: boolean; withPicker?: boolean }) {
  const { t, snap } = usePage();
  const g = props.group;
  const mine = mySharesFor(snap?.shares ?? [], g.code);
  const stop = (z: ZadudView) =>
    z.invites.length > 0 || z.groups.length > 1
      ? RunWrapper("family_set_visible", { zadud: z.id, family: g.code, visible: false })
      : RunWrapper("remove_zadud", { id: z.id });
  const body = (
    <>
      {mine.length === 0 ? (
        <p class="muted">{t.familyMineEmpty}</p>
      ) : (
        <ul class="list">
          {mine.map((z) => (
            <li key={z.id} class="row spread">
              <div class="grow min0">
                <span class="strong ellipsis">{z.name}</span>
                <span class="muted small path ui-selectable">{z.path}</span>
              </div>
              <ConfirmButton small label={t.stopZadud} title={t.familyStopTitle(z.name)} text={t.familyStopText} action={() => stop(z)} />
            </li>
          ))}
        </ul>
      )}
      {props.withPicker && (
        <button type="button" class="primary" onClick={() => void chooseFamilyFolder(g.code)}>
          {t.chooseFolder}
        </button>
      )}
    </>
  );
  if (!props.withPicker) return <div class="nested">{body}</div>;
  return (
    <Card title={props.titled ? t.familyMineTo(g.name) : t.familyMine} hint={t.familyMineHint}>
      {body}
    </Card>
  );
}

const MAX_EMAIL = 254;

export function FamilyInvitesCard(props: { group: Group }) {
  const { t, lang } = usePage();
  const g = props.group;
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [made, setMade] = useState<NewFamilyInvite | null>(null);
  const [busy, setBusy] = useState(false);
  const now = nowSeconds();
  const invite = async (who: string, mail: string | null) => {
    setBusy(true);
    const r = await RunWrapper("family_invite", { family: g.code, name: who, email: mail });
    setBusy(false);
    if (r) setMade(r);
    return r;
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    if (name.trim() === "") return;
    const trimmed = email.trim();
    if (await invite(name, trimmed === "" ? null : trimmed)) {
      setName("");
      setEmail("");
    }
  };
  return (
    <Card title={t.familyInvite} hint={t.familyInviteHint}>
      {g.invites.length > 0 && (
        <>
          <h3>{t.familyInvites}</h3>
          <ul class="list">
            {g.invites.map((inv) => {
              const expired = inv.expires <= now;
              const parts = [inv.email ?? "", expired ? "" : t.familyInviteUntil(formatDate(inv.expires, lang))].filter((p) => p !== "");
              return (
                <li key={inv.name} class="row spread">
                  <div class="row grow min0">
                    <span class="strong">{inv.name}</span>
                    {expired ? (
                      <Badge tone="danger">{t.familyInviteExpired}</Badge>
                    ) : inv.mailed !== null ? (
                      <Badge tone="accent" title={formatDate(inv.mailed, lang)}>
                        {t.familyInviteSent}
                      </Badge>
                    ) : (
                      <Badge>{t.familyInvitePending}</Badge>
                    )}
                    {parts.length > 0 && <span class="muted small">{parts.join(" · ")}</span>}
                  </div>
                  <div class="row">
                    <button type="button" class="secondary small" disabled={busy} onClick={() => void invite(inv.name, inv.email)}>
                      {t.familyResend}
                    </button>
                    <button type="button" class="ghost small" onClick={() => void RunWrapper("family_cancel_invite", { family: g.code, name: inv.name })}>
                      {t.familyCancelInvite}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        </>
      )}
      <form class="row wrap-form" onSubmit={submit}>
        <input aria-label={t.familyInviteName} placeholder={t.familyInviteName} maxLength={40} value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <input type="email" aria-label={t.familyInviteEmail} placeholder={t.familyInviteEmail} maxLength={MAX_EMAIL} value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        <button type="submit" class="primary" disabled={busy || name.trim() === ""}>
          {t.familyInviteCreate}
        </button>
      </form>
      {made && (
        <LinkPanel title={t.familyInviteReady(made.name)} invite={made} onClose={() => setMade(null)} footer={t.familyInviteOnce}>
          {made.email !== null &&
            (made.mail_error ? (
              <p class="error-text ui-selectable">{made.mail_error}</p>
            ) : (
              <p class="info-line">{t.familyInviteMailed(made.email)}</p>
            ))}
          <p class="ui-selectable">{t.familyInviteCodes(made.family, made.invite)}</p>
        </LinkPanel>
      )}
    </Card>
  );
}
