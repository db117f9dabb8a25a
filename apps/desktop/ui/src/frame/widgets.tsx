import { Component, type ComponentChildren, type FunctionComponent } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useTexts } from "./context";

export function Card(props: { title?: ComponentChildren; hint?: ComponentChildren; class?: string; children?: ComponentChildren }) {
  return (
    <section class={`card ${props.class ?? ""}`}>
      {props.title !== undefined && <h2>{props.title}</h2>}
      {props.hint !== undefined && <p class="muted">{props.hint}</p>}
      {props.children}
    </section>
  );
}

// A destructive action behind a confirmation; the dialog closes once the action has ended,
// whether it worked or not.
export function ConfirmButton(props: {
  label: string;
  title: string;
  text: string;
  action: () => Promise<unknown>;
  small?: boolean;
}) {
  const { t } = useTexts();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await props.action();
    } finally {
      setBusy(false);
      setOpen(false);
    }
  };
  return (
    <>
      <button type="button" class={`danger ${props.small ? "small" : ""}`} onClick={() => setOpen(true)}>
        {props.label}
      </button>
      {open && (
        <div class="overlay" onClick={(e) => e.target === e.currentTarget && !busy && setOpen(false)}>
          <div class="dialog" role="alertdialog" aria-modal="true" aria-label={props.title}>
            <h3>{props.title}</h3>
            <p>{props.text}</p>
            <div class="row end">
              <button type="button" class="ghost" disabled={busy} onClick={() => setOpen(false)}>
                {t.cancel}
              </button>
              <button type="button" class="danger solid" disabled={busy} onClick={confirm}>
                {props.label}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

// The button shows "copied" for a moment after it put the text on the clipboard.
export function CopyIcon() {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
      <rect x="8" y="8" width="12" height="12" rx="2" />
      <path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2" />
    </svg>
  );
}

export function CopyButton(props: { text: string; label: ComponentChildren; aria?: string }) {
  const { t } = useTexts();
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const id = setTimeout(() => setDone(false), 2000);
    return () => clearTimeout(id);
  }, [done]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
      setDone(true);
    } catch {
      setDone(false);
    }
  };
  return (
    <button type="button" class="secondary" aria-label={done ? undefined : props.aria} onClick={copy}>
      {done ? t.copied : props.label}
    </button>
  );
}

// A read-only field that selects its whole text when it takes the focus.
export function LinkField(props: { value: string; label: string }) {
  const ref = useRef<HTMLInputElement>(null);
  return (
    <input
      ref={ref}
      class="link ui-selectable"
      readOnly
      aria-label={props.label}
      value={props.value}
      onFocus={() => ref.current?.select()}
      onClick={() => ref.current?.select()}
    />
  );
}

// The QR code is the SVG that our own back end drew from the link: the one markup inserted.
export function QrCode(props: { svg: string }) {
  return <div class="qr" dangerouslySetInnerHTML={{ __html: props.svg }} />;
}

export function Badge(props: { children: ComponentChildren; tone?: "primary" | "muted" | "danger" | "accent"; title?: string }) {
  return (
    <span class={`badge ${props.tone ?? "muted"}`} title={props.title}>
      {props.children}
    </span>
  );
}

// Draws `body` again only when `same` says its props changed: a snapshot brings every record
// anew even when nothing in it changed.
export function memo<P extends object>(body: FunctionComponent<P>, same: (a: P, b: P) => boolean) {
  return class Memo extends Component<P> {
    shouldComponentUpdate(next: P) {
      return !same(this.props as P, next);
    }
    render(props: P) {
      return body(props);
    }
  };
}
