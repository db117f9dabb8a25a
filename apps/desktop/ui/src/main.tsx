import { render } from "preact";
import { App } from "./frame/App";
import { call } from "./ipc";
import { pickLang, LANG_KEY } from "./lib/prefs";
import { applyTheme } from "./frame/theme";
import "@fontsource-variable/nunito";
import "./style.css";

const lang = pickLang(localStorage.getItem(LANG_KEY), navigator.languages ?? []);
document.documentElement.lang = lang;
// The back end's texts follow the page; nothing waits for it.
call("set_lang", { lang }).catch(() => {});
applyTheme();
render(<App lang={lang} />, document.getElementById("root")!);
