// The app actions the file manager offers on a selection: the rows of
// GET /api/files/plugins/actions whose applies rule takes the selected
// items (the same test the server makes again when the action runs), the
// body of a run, and the sentences of a finished job.

const lower = (s) => String(s ?? "").toLowerCase();
const extOf = (name) => {
  const dot = String(name).lastIndexOf(".");
  return dot <= 0 ? "" : lower(name.slice(dot + 1));
};

// A label table in lang: the language, its primary tag, English, any.
export function labelIn(label, lang) {
  if (typeof label === "string") return label;
  const table = label && typeof label === "object" ? label : {};
  const tag = lower(lang);
  const primary = tag.split("-")[0];
  for (const k of [tag, primary, "en"]) if (table[k]) return table[k];
  return Object.values(table).find(Boolean) || "";
}

// Whether the items (rows with name, dir and mime) match an applies rule:
// one item unless multi, within min and max, each of the rule's kind and,
// for files, of one of its extensions or media types (a family like
// "image/*" covers its types) when it names any.
export function applies(rule, items) {
  const r = rule || {};
  const n = items.length;
  if (!n) return false;
  if (!r.multi && n > 1) return false;
  if (r.min > 0 && n < r.min) return false;
  if (r.max > 0 && n > r.max) return false;
  const kind = r.kind || "file";
  const exts = (r.ext || []).map(lower);
  const mimes = (r.mime || []).map(lower);
  // Rules on an app's own state of a file are the server's to judge.
  if ((r.state || []).length) return false;
  return items.every((it) => {
    if (kind === "file" && it.dir) return false;
    if (kind === "dir" && !it.dir) return false;
    if (it.dir || (!exts.length && !mimes.length)) return true;
    if (exts.includes(extOf(it.name))) return true;
    const m = lower(it.mime);
    return mimes.some((want) => want === m || (want.endsWith("/*") && m.startsWith(want.slice(0, -1))));
  });
}

// The offered actions the selection takes, in the server's order, each
// with its label in lang; read-only storages keep only those allowed there.
export function actionsFor(list, items, { lang = "en", readOnly = false } = {}) {
  return (list || [])
    .filter((a) => a && !a.view && applies(a.applies, items) && (!readOnly || a.read_only_ok))
    .map((a) => ({ ...a, text: labelIn(a.label, lang) || a.id }));
}

// The body of a run: the items, and where the result goes when the person
// chose a folder.
export function runBody(items, folder = null) {
  const body = { items: items.map((i) => ({ path: i.wire })), params: {} };
  if (folder) body.output = { mode: "folder", dir: folder };
  return body;
}

// The sentence of a finished app job.
export function jobSentence(t, op) {
  if (op.status === "ok") {
    const names = (op.outputs || []).map((o) => String(o.path || "").split("/").pop()).filter(Boolean);
    if (!names.length) return t("apps.done_nothing");
    return t("apps.done", { names: names.join(", "), count: names.length });
  }
  if (op.status === "cancelled") return t("transfer.cancelled");
  const code = op.error_code || "";
  const said = String(code === "app" ? op.error || op.message || "" : op.error_text || "").trim();
  if (code !== "app" && said) return said;
  return t("apps.failed", { text: said || t("apps.failed_unknown") });
}
