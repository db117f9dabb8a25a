import { useState } from "preact/hooks";
import { usePage } from "../frame/context";
import { RunWrapper } from "../ipc";

// The maker's instance, offered when none is set yet.
export const BUILT_IN_INSTANCE = "zadud.lumora.net";

export function InstanceForm() {
  const { t, snap, setInfo } = usePage();
  const [address, setAddress] = useState(() =>
    (snap?.instance ?? BUILT_IN_INSTANCE).replace(/^https:\/\//, ""),
  );
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const stored = await RunWrapper("set_instance", { address });
    setBusy(false);
    if (stored !== undefined) setInfo(t.instanceSaved(stored));
  };
  return (
    <form class="stack" onSubmit={submit}>
      <label for="instance">{t.instanceLabel}</label>
      <div class="row">
        <input
          id="instance"
          class="grow"
          value={address}
          placeholder="zadud.example.org"
          spellcheck={false}
          onInput={(e) => setAddress(e.currentTarget.value)}
        />
        <button type="submit" class="primary" disabled={busy}>
          {t.save}
        </button>
      </div>
    </form>
  );
}
