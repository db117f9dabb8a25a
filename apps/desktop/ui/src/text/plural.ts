// The plural mark of each language: English and Spanish mark every count but 1 (so 0 is
// plural), French only counts above 1.
export const marksOtherThanOne = (n: number) => (n === 1 ? "s".slice(1) : "s");
export const marksAboveOne = (n: number) => (n > 1 ? "s" : "");
