import { useEffect, useState } from "preact/hooks";
import { usePage } from "../frame/context";
import type { Group } from "../ipc";
import { DownloadsCard } from "./Downloads";
import { GroupsView } from "./Groups";
import { MemberBrowser } from "./MemberBrowser";
import { FamilyInvitesCard, MemberList, MyFamilyFolders } from "./Members";
import { MembersCard } from "./MembersCard";
import { Card } from "../frame/widgets";

export type View = "groups" | "members" | "folders" | "downloads";

function GroupSwitcher(props: { groups: Group[]; code: string; choose(code: string): void }) {
  if (props.groups.length < 2) return null;
  return (
    <div class="row group-switcher">
      {props.groups.map((g) => (
        <button
          key={g.code}
          type="button"
          class={g.code === props.code ? "secondary active" : "ghost"}
          aria-pressed={g.code === props.code}
          onClick={() => props.choose(g.code)}
        >
          {g.name}
        </button>
      ))}
    </div>
  );
}

export function Family() {
  const { t, snap } = usePage();
  const groups = snap?.family.groups ?? [];
  const [code, setCode] = useState<string | null>(groups[0]?.code ?? null);
  const [view, setView] = useState<View>(groups.length > 0 ? "members" : "groups");
  const [browsing, setBrowsing] = useState<string | null>(null);
  const group = groups.find((g) => g.code === code) ?? null;

  // A group that left the snapshot (left or deleted) takes the view back to the groups; the
  // first group made or joined becomes the selected one.
  useEffect(() => {
    if (code === null && groups.length > 0) setCode(groups[0].code);
    if (code !== null && !group) {
      setCode(groups[0]?.code ?? null);
      setBrowsing(null);
      if (groups.length === 0 && (view === "members" || view === "folders")) setView("groups");
    }
  }, [code, group, groups.length]);

  const chooseGroup = (c: string) => {
    setCode(c);
    setBrowsing(null);
  };
  const browse = (node: string) => {
    setBrowsing(node);
    setView("folders");
  };
  const views: [View, string][] = [["groups", t.familyTabGroups]];
  if (group) views.push(["members", t.familyTabMembers], ["folders", t.familyTabFolders]);
  views.push(["downloads", t.familyDownloads]);
  const member = group?.members.find((m) => m.node === browsing) ?? null;

  return (
    <>
      <div class="row subtabs" role="tablist">
        {views.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={view === id}
            class={view === id ? "secondary active" : "ghost"}
            onClick={() => setView(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {view === "groups" && (
        <GroupsView
          groups={groups}
          open={(c) => {
            chooseGroup(c);
            setView("members");
          }}
        />
      )}
      {view === "members" && group && (
        <>
          <GroupSwitcher groups={groups} code={group.code} choose={chooseGroup} />
          <MembersCard group={group} browse={browse} />
          {group.organizer && <FamilyInvitesCard group={group} />}
        </>
      )}
      {view === "folders" && group && (
        <>
          <GroupSwitcher groups={groups} code={group.code} choose={chooseGroup} />
          <MyFamilyFolders group={group} titled={groups.length > 1} withPicker />
          <Card title={t.familyTheirs} hint={t.familyTheirsHint}>
            {group.members.some((m) => !m.me) ? (
              <MemberList group={group} browse={browse} others />
            ) : (
              <p class="muted">{t.familyNobodyElse}</p>
            )}
          </Card>
          {member && <MemberBrowser key={member.node} group={group} member={member} close={() => setBrowsing(null)} />}
        </>
      )}
      {view === "downloads" && <DownloadsCard />}
    </>
  );
}
