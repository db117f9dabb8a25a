import { render } from "preact";
import { useState } from "preact/hooks";
import { invoke } from "./ipc";
import "./style.css";

const LANGS = ["en", "fr", "es"] as const;
type Lang = (typeof LANGS)[number];

function pickLang(): Lang {
  const stored = localStorage.getItem("lang");
  if (stored && (LANGS as readonly string[]).includes(stored)) return stored as Lang;
  for (const l of navigator.languages ?? []) {
    const code = l.slice(0, 2);
    if ((LANGS as readonly string[]).includes(code)) return code as Lang;
  }
  return "en";
}

let showError: (text: string) => void = () => {};

function App() {
  const [error, setError] = useState("");
  showError = setError;
  return (
    <main>
      <h1>Lumora Zadud</h1>
      {error && (
        <p class="error ui-selectable" role="alert">
          {error}
        </p>
      )}
    </main>
  );
}

const lang = pickLang();
document.documentElement.lang = lang;
render(<App />, document.getElementById("root")!);
invoke("set_lang", { lang }).catch((e: Error) => showError(e.message));
