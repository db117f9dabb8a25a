// Emoji-only messages show large; the avatar and sender colours come from a text's hue.
const emojiChars = /^[\p{Extended_Pictographic}\p{Emoji_Component}\u200d\ufe0f\s]+$/u;
// Digits, "#" and "*" count as emoji components (keycaps) but read as text alone.
const keycapBases = /[0-9#*]/;

export function isEmojiOnly(text: string): boolean {
  if (!emojiChars.test(text) || keycapBases.test(text)) return false;
  const bare = text.replace(/\s+/gu, "");
  if (bare === "") return false;
  const clusters = [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(bare)];
  return clusters.length <= 3;
}

export function hue(text: string): number {
  let h = 0;
  for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/u).filter(Boolean);
  return words
    .slice(0, 2)
    .map((w) => [...w][0].toLocaleUpperCase())
    .join("") || "?";
}
