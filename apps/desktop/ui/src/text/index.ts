import { en, type Texts } from "./en";
import { es } from "./es";
import { fr } from "./fr";

export type { Texts };
export const LANGS = ["en", "fr", "es"] as const;
export type Lang = (typeof LANGS)[number];

// The table in its order: English, French, Spanish.
export const table: Record<Lang, Texts> = { en, fr, es };
