import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useTexts } from "../frame/context";
import { Card, CopyButton, LinkField, QrCode } from "../frame/widgets";
import { RunWrapper, type NewInvite, type ZadudView } from "../ipc";

const HOURS = [
  [0, "expiryNone"],
  [24, "expiry24h"],
  [168, "expiry7d"],
  [720, "expiry30d"],
] as const;

export function InviteForm(props: { zadud: ZadudView; onDone(i: NewInvite): void; onCancel(): void }) {
  const { t } = useTexts();
  const [name, setName] = useState("");
  const [download, setDownload] = useState(true);
  const [hours, setHours] = useState(0);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const made = await RunWrapper("create_invite", { zadud: props.zadud.id, name, download, hours });
    setBusy(false);
    if (made) props.onDone(made);
  };
  return (
    <form class="invite-form stack" onSubmit={submit}>
      <label for={`who-${props.zadud.id}`}>{t.whoFor}</label>
      <input
        id={`who-${props.zadud.id}`}
        ref={field}
        value={name}
        placeholder={t.namePlaceholder}
        onInput={(e) => setName(e.currentTarget.value)}
      />
      <label class="check">
        <input type="checkbox" checked disabled />
        <span>
          <strong>{t.browse}</strong> <span class="muted">{t.browseHint}</span>
        </span>
      </label>
      <label class="check">
        <input type="checkbox" name="download" checked={download} onChange={(e) => setDownload(e.currentTarget.checked)} />
        <span>
          <strong>{t.download}</strong> <span class="muted">{t.downloadHint}</span>
        </span>
      </label>
      <p class="muted small">{t.readOnly}</p>
      <label for={`expiry-${props.zadud.id}`}>{t.expiry}</label>
      <select id={`expiry-${props.zadud.id}`} name="hours" value={String(hours)} onChange={(e) => setHours(Number(e.currentTarget.value))}>
        {HOURS.map(([h, key]) => (
          <option key={h} value={String(h)}>
            {t[key]}
          </option>
        ))}
      </select>
      <div class="row">
        <button type="submit" class="primary" disabled={busy}>
          {t.createLink}
        </button>
        <button type="button" class="ghost" onClick={props.onCancel}>
          {t.cancel}
        </button>
      </div>
    </form>
  );
}

// The link with its secret lives only here: closing the panel loses it.
export function LinkPanel(props: { title: string; invite: NewInvite; onClose(): void; children?: ComponentChildren; footer: string }) {
  const { t } = useTexts();
  const open = () => void RunWrapper("plugin:opener|open_url", { url: props.invite.whatsapp });
  return (
    <Card class="link-panel" title={props.title}>
      {props.children}
      <LinkField value={props.invite.link} label={t.inviteLink} />
      <div class="row">
        <CopyButton text={props.invite.link} label={t.copyLink} />
        <button type="button" class="whatsapp" onClick={open}>
          {t.sendWhatsApp}
        </button>
        <button type="button" class="ghost" onClick={props.onClose}>
          {t.close}
        </button>
      </div>
      <QrCode svg={props.invite.qr_svg} />
      <p class="muted small">{props.footer}</p>
    </Card>
  );
}

export function InviteLinkPanel(props: { invite: NewInvite; onClose(): void }) {
  const { t } = useTexts();
  return <LinkPanel title={t.linkReady(props.invite.name)} invite={props.invite} onClose={props.onClose} footer={t.shownOnce} />;
}
