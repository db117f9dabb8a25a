import { usePage } from "../frame/context";
import type { Item } from "../ipc";
import { formatSize } from "../lib/format";

// How far a queued file has come, in the words of the downloads list and the browser.
export function ItemState(props: { item: Item; bar?: boolean }) {
  const { t, downloadRates } = usePage();
  const it = props.item;
  switch (it.state) {
    case "running": {
      const share = it.size === 0 ? 1 : Math.min(1, it.done / it.size);
      const rate = formatSize(Math.round(downloadRates.get(it.id) ?? 0), t.units);
      return (
        <span class="transfer">
          {props.bar && (
            <span class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
              <span style={{ width: `${share * 100}%` }} />
            </span>
          )}
          <span class="muted small">
            {formatSize(it.done, t.units)} / {formatSize(it.size, t.units)} · {rate}/s
          </span>
        </span>
      );
    }
    case "waiting":
      return <span class="muted small">{t.familyWaiting(it.member)}</span>;
    case "done":
      return <span class="muted small">{it.changed ? t.familyChanged : t.familyDone}</span>;
    case "failed":
      return <span class="error-text small ui-selectable">{t.familyFailed(it.error)}</span>;
  }
}
