// What the tenant pages share.

// The page that sent the list here has this to say (a tenant deleted).
export const flash = { text: "" };

// The realm the server would store for a typed text: trimmed, lower case.
export function normalRealm(text) {
  return String(text || "").trim().toLowerCase();
}

// What the realm suggestion says of the realm a form holds: "free",
// "taken", or "" when it cannot say (the text is no realm at all).
// answer is the suggestion for that text.
export function realmState(realm, answer) {
  const r = normalRealm(realm);
  if (!r || !answer || answer.base !== r) return "";
  return answer.available && answer.realm === r ? "free" : "taken";
}
