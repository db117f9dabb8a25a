import { render } from "preact";
import { App } from "./frame/App";
import { call } from "./ipc";
import { pickLang, LANG_KEY } from "./lib/prefs";
import { applyTheme } from "./frame/theme";
import "@fontsource-variable/nunito";
import "./style.css";

// The typeface is asked for now rather than at the first layout, and the page is drawn once it
// is here (a few milliseconds from memory). Laid out first in the fallback fonts, the page would
// cost a font look-up per size and weight, a second layout and a visible swap; and the load,
// when the window appears, would wait for that layout and the pictures it asks for. A preload
// link does not serve: the style sheet's rule asked for the face a second time.
const FONT_WAIT_MS = 200;

const lang = pickLang(localStorage.getItem(LANG_KEY), navigator.languages ?? []);
document.documentElement.lang = lang;
// The back end's texts follow the page; nothing waits for it.
call("set_lang", { lang }).catch(() => {});
applyTheme();
const draw = () => render(<App lang={lang} />, document.getElementById("root")!);
// A face that fails or is slow only means the fallback fonts until it arrives.
Promise.race([
  document.fonts.load('1em "Nunito Variable"'),
  new Promise((ok) => setTimeout(ok, FONT_WAIT_MS)),
]).then(draw, draw);
