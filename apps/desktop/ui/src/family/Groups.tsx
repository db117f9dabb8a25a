import { useState } from "preact/hooks";
import { usePage } from "../frame/context";
import { Badge, Card } from "../frame/widgets";
import { RunWrapper, type Group } from "../ipc";
import { joinInput, splitCodes } from "../lib/codes";

const MAX_NAME = 40;

function CreateGroupForm(props: { another: boolean }) {
  const { t } = usePage();
  const [name, setName] = useState("");
  const [me, setMe] = useState("");
  const [busy, setBusy] = useState(false);
  const ready = name.trim() !== "" && me.trim() !== "";
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    await RunWrapper("family_create", { name, me });
    setBusy(false);
  };
  return (
    <Card title={props.another ? t.familyCreateAnother : t.familyCreateTitle}>
      <form class="stack" onSubmit={submit}>
        <label for="group-name">{t.familyGroupName}</label>
        <input id="group-name" maxLength={MAX_NAME} value={name} placeholder={t.familyGroupNamePlaceholder} onInput={(e) => setName(e.currentTarget.value)} />
        <label for="group-me">{t.familyMyName}</label>
        <input id="group-me" maxLength={MAX_NAME} value={me} placeholder={t.familyMyNamePlaceholder} onInput={(e) => setMe(e.currentTarget.value)} />
        <div class="row">
          <button type="submit" class="primary" disabled={!ready || busy}>
            {t.familyCreate}
          </button>
        </div>
      </form>
    </Card>
  );
}

function JoinForm() {
  const { t } = usePage();
  const [family, setFamily] = useState("");
  const [invite, setInvite] = useState("");
  const [joined, setJoined] = useState("");
  const [busy, setBusy] = useState(false);
  const typed = (value: string, set: (v: string) => void) => {
    const both = splitCodes(value);
    if (both) {
      setFamily(both[0]);
      setInvite(both[1]);
    } else {
      set(value);
    }
  };
  const ready = family.trim() !== "" && invite.trim() !== "";
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    const name = await RunWrapper("family_join", { input: joinInput(family, invite) });
    setBusy(false);
    if (name !== undefined) {
      setFamily("");
      setInvite("");
      setJoined(name);
    }
  };
  return (
    <Card title={t.familyJoinTitle} hint={t.familyJoinHint}>
      <form class="stack" onSubmit={submit}>
        <div class="row">
          <div class="stack grow">
            <label for="join-family">{t.familyCode}</label>
            <input id="join-family" class="code" value={family} placeholder="K7Q2M-X9TBE" spellcheck={false} onInput={(e) => typed(e.currentTarget.value, setFamily)} />
          </div>
          <div class="stack grow">
            <label for="join-invite">{t.familyInviteCode}</label>
            <input id="join-invite" class="code" value={invite} placeholder="R4WD-8NPA" spellcheck={false} onInput={(e) => typed(e.currentTarget.value, setInvite)} />
          </div>
        </div>
        <div class="row">
          <button type="submit" class="primary" disabled={!ready || busy}>
            {t.familyJoin}
          </button>
        </div>
        {joined && <p class="info-line" role="status">{t.familyJoined(joined)}</p>}
      </form>
    </Card>
  );
}

export function GroupsView(props: { groups: Group[]; open(code: string): void }) {
  const { t } = usePage();
  return (
    <>
      <Card title={t.familyTabGroups} hint={t.familyIntro}>
        {props.groups.length > 0 && (
          <ul class="list">
            {props.groups.map((g) => (
              <li key={g.code} class="row spread">
                <div class="row grow min0">
                  <span class="strong ellipsis">{g.name}</span>
                  <span class="muted small">{t.familyCount(g.members.length)}</span>
                  {g.organizer && <Badge tone="accent">{t.familyOrganizer}</Badge>}
                </div>
                <button type="button" class="secondary" onClick={() => props.open(g.code)}>
                  {t.familyTabMembers}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <CreateGroupForm another={props.groups.length > 0} />
      <JoinForm />
    </>
  );
}
