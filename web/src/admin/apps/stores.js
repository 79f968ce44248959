// What the trusted-stores page shows of a store and its keys.
import { dateText } from "../users/accounts.js";

// "Trusted by configuration" or "Trusted by <name> on <date>".
export function trustedBy(t, lang, store) {
  if (store.source === "config") return t("stores.by_config");
  const when = dateText(lang, store.approved_at);
  if (store.approved_by_name) return t("stores.by_admin", { name: store.approved_by_name, date: when });
  return t("stores.by_admin_unnamed", { date: when });
}

// A fingerprint as a row shows it: its first and last 8 digits.
export function shortPrint(fingerprint) {
  const f = String(fingerprint || "");
  return f.length > 20 ? `${f.slice(0, 8)}…${f.slice(-8)}` : f;
}

// A key's status in words; a key without one signs now.
export function keyStatus(t, status) {
  return t(`stores.status.${status || "active"}`);
}

// The store's published keys of a refusal that carries them (the server
// answers a trust attempt with the lines to compare): { store, lines,
// keys, previous } or null.
export function comparison(answer) {
  const d = answer?.data?.detail;
  if (!d || typeof d !== "object" || !Array.isArray(d.fingerprints)) return null;
  return {
    store: d.store || "",
    lines: d.fingerprints.filter((l) => typeof l === "string"),
    keys: Array.isArray(d.keys) ? d.keys : [],
    previous: Array.isArray(d.previous_keys) ? d.previous_keys : null,
  };
}
