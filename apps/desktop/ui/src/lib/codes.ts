// A join field's text: what follows its last "#", split at blanks, "/" and ",". Two pieces
// fill both fields (a pasted invitation link holds both codes); anything else stays as typed.
export function splitCodes(text: string): [string, string] | null {
  const tail = text.slice(text.lastIndexOf("#") + 1);
  const pieces = tail.split(/[\s/,]+/).filter((p) => p !== "");
  return pieces.length === 2 ? [pieces[0], pieces[1]] : null;
}

export function joinInput(family: string, invite: string): string {
  return `${family.trim()} ${invite.trim()}`;
}
