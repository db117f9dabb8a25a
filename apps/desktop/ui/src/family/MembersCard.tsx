import { usePage } from "../frame/context";
import { Card, ConfirmButton, CopyButton, CopyIcon } from "../frame/widgets";
import { RunWrapper, type Group } from "../ipc";
import { MemberList } from "./Members";

export function MembersCard(props: { group: Group; browse(node: string): void }) {
  const { t } = usePage();
  const g = props.group;
  const leave = () => RunWrapper("family_leave", { family: g.code });
  return (
    <Card
      title={
        <>
          {g.name} <span class="muted small">{t.familyCount(g.members.length)}</span>
        </>
      }
      hint={t.familyText}
    >
      <div class="row">
        <span class="muted">{t.familyCode}</span>
        <code class="ui-selectable">{g.code}</code>
        <CopyButton text={g.code} label={<CopyIcon />} aria={t.familyCode} />
      </div>
      <MemberList group={g} browse={props.browse} manage />
      <div class="row end">
        {g.organizer ? (
          <ConfirmButton label={t.familyDelete} title={t.familyDeleteTitle} text={t.familyDeleteText} action={leave} />
        ) : (
          <ConfirmButton label={t.familyLeave} title={t.familyLeaveTitle} text={t.familyLeaveText} action={leave} />
        )}
      </div>
    </Card>
  );
}
