import { usePage } from "../frame/context";
import { Card } from "../frame/widgets";
import { RunWrapper } from "../ipc";
import { latestItems } from "../lib/downloads";
import { lastPart } from "../lib/format";
import { ItemState } from "./transfer";

export function DownloadsCard() {
  const { t, snap } = usePage();
  const items = latestItems(snap?.family.downloads ?? [], 5);
  return (
    <Card title={t.familyDownloads} hint={t.familyDownloadsHint}>
      {items.length === 0 ? (
        <p class="muted">{t.familyNoDownloads}</p>
      ) : (
        <ul class="list downloads">
          {items.map((it) => (
            <li key={it.id} class="row spread" data-id={it.id}>
              <div class="grow min0">
                <span class="strong ellipsis" title={it.path}>
                  {lastPart(it.path)}
                </span>
                <span class="small">
                  <span class="muted">{it.member} · </span>
                  <ItemState item={it} />
                </span>
              </div>
              <div class="row">
                {it.state === "done" && (
                  <button type="button" class="secondary small" onClick={() => void RunWrapper("family_open", { id: it.id })}>
                    {t.familyOpen}
                  </button>
                )}
                <button type="button" class="ghost small" onClick={() => void RunWrapper("family_cancel", { id: it.id })}>
                  {it.state === "done" || it.state === "failed" ? t.familyClear : t.cancel}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
