import { usePage } from "../frame/context";
import { Card } from "../frame/widgets";
import { RunWrapper } from "../ipc";
import { LANG_KEY } from "../lib/prefs";
import { LANGS, table } from "../text";
import { InstanceForm } from "./InstanceForm";

export function Settings() {
  const { t, snap } = usePage();
  if (!snap) return null;
  const stored = localStorage.getItem(LANG_KEY) ?? "";
  const chooseLang = (value: string) => {
    if (value === "") localStorage.removeItem(LANG_KEY);
    else localStorage.setItem(LANG_KEY, value);
    // The page starts again in the new language and tells the back end then.
    location.reload();
  };
  return (
    <Card title={t.settings}>
      {snap.instance !== null && <InstanceForm />}
      <label class="switch">
        <input
          type="checkbox"
          role="switch"
          checked={snap.autostart}
          onChange={(e) => void RunWrapper("set_autostart", { enabled: e.currentTarget.checked })}
        />
        <span>{t.autostart}</span>
      </label>
      <div class="stack">
        <label for="language">{t.language}</label>
        <select id="language" value={stored} onChange={(e) => chooseLang(e.currentTarget.value)}>
          <option value="">{t.languageSystem}</option>
          {LANGS.map((l) => (
            <option key={l} value={l}>
              {table[l].name}
            </option>
          ))}
        </select>
      </div>
      <p class="muted">{t.noSleep}</p>
    </Card>
  );
}
