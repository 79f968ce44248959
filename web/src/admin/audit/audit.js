// What the audit log's pages share with other pages that show audit rows
// (the dashboard's latest activity): the query of one page of the log and
// the texts of a row's time, actor and address.

// The mask a public demo shows instead of an address or a stranger's name.
export const DEMO_MASK = "hidden on the demo";

// The start or the end of a local calendar day ("2026-12-29") as the
// RFC 3339 instant the server compares with; "" for no date.
export function dayBound(day, end = false) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day || "")) return "";
  const d = new Date(`${day}T00:00:00`);
  if (Number.isNaN(d.getTime())) return "";
  if (end) {
    d.setDate(d.getDate() + 1);
    d.setMilliseconds(-1);
  }
  return d.toISOString();
}

// The query of one page: the filters that are set, the page's size and
// start, the reader's language.
export function auditQuery({ userId = "", action = "", from = "", to = "", limit = 50, offset = 0, lang = "" }) {
  const q = new URLSearchParams();
  if (userId) q.set("user_id", String(userId));
  if (action) q.set("action", action);
  const lo = dayBound(from);
  const hi = dayBound(to, true);
  if (lo) q.set("from", lo);
  if (hi) q.set("to", hi);
  q.set("limit", String(limit));
  q.set("offset", String(offset));
  if (lang) q.set("lang", lang);
  return q.toString();
}

// A row's time in the reader's language.
export function auditWhen(lang, value) {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? String(value || "") : d.toLocaleString(lang);
}

// A value the demo hid reads the page's own text for it.
export function shown(t, value) {
  return value === DEMO_MASK ? t("audit.hidden") : value || "";
}

// Who acted: their name and, when it differs, their address; a row of
// nobody signed in (a failed sign-in, the server's own work) says so.
export function auditWho(t, row) {
  const name = shown(t, row.user_name || "");
  const mail = shown(t, row.user_email || "");
  if (!row.entry?.user_id) return { name: t("audit.system"), mail: "" };
  if (!name && !mail) return { name: t("audit.user_number", { id: row.entry.user_id }), mail: "" };
  return { name: name || mail, mail: name && mail && name !== mail ? mail : "" };
}
