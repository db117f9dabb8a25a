import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Snapshot } from "../ipc";
import type { Tab } from "../lib/prefs";
import type { Lang, Texts } from "../text";

// What every component reads: the language, its texts and the last state received.
export interface PageState {
  lang: Lang;
  t: Texts;
  snap: Snapshot | null;
  // Bytes per second by peer id and by download id, from successive snapshots.
  peerRates: Map<number, number>;
  downloadRates: Map<number, number>;
  setInfo(text: string): void;
  openTab(tab: Tab): void;
}

export const Page = createContext<PageState>(null as unknown as PageState);

// The language alone: it never changes while the page lives, so the components that read only
// their texts are not drawn again at every snapshot.
export interface TextState {
  lang: Lang;
  t: Texts;
}
export const TextContext = createContext<TextState>(null as unknown as TextState);

export function useTexts(): TextState {
  return useContext(TextContext);
}

export function usePage(): PageState {
  return useContext(Page);
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}
