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

// Whether an action writes where its input is: a new file beside it, a
// new version of it, or the input itself.
const writes = (a) => a.output_mode === "sibling" || a.output_mode === "version" || Boolean(a.applies?.writable);

// The offered actions the selection takes, in the server's order, each
// with its label in lang; read-only storages keep only those allowed
// there, and rows the person may only view only those that write nothing.
export function actionsFor(list, items, { lang = "en", readOnly = false } = {}) {
  const viewOnly = items.some((it) => it && it.perm === "viewer");
  return (list || [])
    .filter((a) => a && applies(a.applies, items) && (!readOnly || a.read_only_ok) && (!viewOnly || !writes(a)))
    .map((a) => ({ ...a, text: labelIn(a.label, lang) || a.id }));
}

// The body of a view's event on the selection.
export function eventBody(items, surface, { event, action_id = "", values = null }) {
  const body = { paths: items.map((i) => i.wire), event, action_id, state: surface?.state || {} };
  if (values && Object.keys(values).length) body.data = { values };
  return body;
}

// The body of a run: the items, and where the result goes when the person
// chose a folder.
export function runBody(items, folder = null, { view = false } = {}) {
  const body = { items: items.map((i) => ({ path: i.wire })) };
  // Without parameters an action with a view opens it first.
  if (!view) body.params = {};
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

// The words of an app's lock on a row: "Locked by Sign: waiting for
// signatures until 3 May", the app's label and the reason in lang.
export function lockSentence(t, lock, lang) {
  if (!lock) return "";
  const app = labelIn(lock.plugin_label, lang) || lock.plugin || "";
  const reason = labelIn(lock.reason_text, lang) || lock.reason || "";
  const until = lock.until ? new Date(lock.until) : null;
  const day = until && !Number.isNaN(until.getTime()) ? until.toLocaleDateString(lang, { day: "numeric", month: "long" }) : "";
  const key = reason ? (day ? "apps.lock_reason_until" : "apps.lock_reason") : day ? "apps.lock_until" : "apps.lock";
  return t(key, { app, reason, until: day });
}

// The chips of a row's app state keys ("ocr:done", "ocr:seen@me"): the
// app's label (from labels, by app name, else the name) and the state,
// a personal state marked as the caller's own.
export function stateChips(t, keys, labels, lang) {
  return (keys || []).map((key) => {
    const cut = key.indexOf(":");
    const app = cut < 0 ? key : key.slice(0, cut);
    let state = cut < 0 ? "" : key.slice(cut + 1);
    const mine = state.endsWith("@me");
    if (mine) state = state.slice(0, -3);
    const label = labelIn(labels?.[app], lang) || app;
    return { key, text: t(mine ? "apps.state_mine" : "apps.state", { app: label, state }) };
  });
}

// The screen with the fields a 422 refusal of its answers lists marked:
// each gets the refusal's sentence for it, or required (the sentence of a
// field left empty); none when the answer is no such refusal.
export function markRefused(surface, r, lang, required) {
  const d = r?.data && typeof r.data === "object" ? r.data : {};
  if (r?.status !== 422 || !surface || !Array.isArray(d.fields)) return null;
  const errors = { ...(surface.errors || {}) };
  for (const key of d.fields) {
    if (typeof key !== "string") continue;
    errors[key] = { [lang]: d.invalid && typeof d.invalid[key] === "string" ? d.invalid[key] : required };
  }
  return { ...surface, errors };
}

// The app viewers that offer to open one file: the viewer views with an
// interface whose applies rule takes the file, less those the
// administrator switched off for its kind (the "open" rules by extension),
// in the rules' order where they name one. Each row keeps the view's
// interface reference and gets its handler id ("app:<app>/<view>") and
// its label in lang.
// A file of an encrypted folder is offered them too: the viewer reads it
// through the end-to-end door, which the server keeps to apps granted it;
// a lone encrypted file and a vault's files never reach an app.
export function viewersFor(answer, item, lang = "en") {
  if (!item || item.dir || (item.encrypted && item.encrypted !== "folder")) return [];
  const rule = (answer?.open_rules || {})[extOf(item.name)] || {};
  const off = new Set(Array.isArray(rule.off) ? rule.off : []);
  const order = Array.isArray(rule.order) ? rule.order : [];
  const rank = (key) => {
    const at = order.indexOf(key);
    return at < 0 ? order.length : at;
  };
  return (answer?.views || [])
    .filter((v) => v && v.placement === "viewer" && v.ui && typeof v.ui.url === "string" && applies(v.applies, [item]))
    .map((v) => ({ ...v, key: `app:${v.plugin}/${v.id}`, text: labelIn(v.label, lang) || v.id }))
    .filter((v) => !off.has(v.key))
    .map((v, i) => ({ v, i }))
    .sort((a, b) => rank(a.v.key) - rank(b.v.key) || a.i - b.i)
    .map(({ v }) => v);
}

// A new session name for a frame: 32 letters, digits, "_" and "-".
export function frameSession() {
  const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => chars[b % chars.length]).join("");
}

// The address of an app interface's read of a file.
export function uiReadURL(plugin, view, wire) {
  return `/api/files/plugins/ui/${encodeURIComponent(plugin)}/${encodeURIComponent(view)}/read?path=${encodeURIComponent(wire)}`;
}

// The largest part of a save the viewer sends in one request; a larger
// body goes in parts of this size (the server takes no more in one).
export const SAVE_PART = 8 * 1024 * 1024;

// The address of an interface save; query is a list of [name, value].
export function uiSaveURL(plugin, view, query) {
  const q = new URLSearchParams(query).toString().replace(/\+/g, "%20");
  return `/api/files/plugins/ui/${encodeURIComponent(plugin)}/${encodeURIComponent(view)}/save?${q}`;
}

// The query of a save over the opened file (wire) from what the page
// asked: the version it read as expect (without one, the version the
// viewer last saw of the file, when any), conflict and beside as given,
// and the CSV dialect of what it sends in the form a read announces it
// ({ delimiter, encoding, bom, crlf }). e2e: the file is in an encrypted
// folder, so the body is its ciphertext.
export function saveQuery(wire, ask, { version = "", e2e = false } = {}) {
  const q = [["path", wire]];
  const expect = "expect" in ask ? (typeof ask.expect === "string" ? ask.expect : "") : version;
  if (expect) q.push(["expect", expect]);
  for (const k of ["conflict", "beside"]) if (typeof ask[k] === "string" && ask[k]) q.push([k, ask[k]]);
  const d = ask.dialect && typeof ask.dialect === "object" ? ask.dialect : {};
  if (typeof d.delimiter === "string") q.push(["csv_delimiter", d.delimiter]);
  if (typeof d.encoding === "string") q.push(["csv_encoding", d.encoding]);
  if (typeof d.bom === "boolean") q.push(["csv_bom", String(d.bom)]);
  if (typeof d.crlf === "boolean") q.push(["csv_eol", d.crlf ? "crlf" : "lf"]);
  if (e2e) q.push(["e2e", "1"]);
  return q;
}

// The byte ranges a body of size bytes is sent in: the whole in one
// request when it fits in a part, else parts of part bytes.
export function saveParts(size, part = SAVE_PART) {
  if (size <= part) return [{ start: 0, end: size }];
  const out = [];
  for (let start = 0; start < size; start += part) out.push({ start, end: Math.min(size, start + part) });
  return out;
}

// Whether a page's read or save names another file than the one its
// frame was opened with (wire): a path of its own, or a folder or name
// for a new file.
export function namesOtherFile(ask, wire) {
  if ("path" in ask && ask.path !== wire) return true;
  return "dir" in ask || "name" in ask;
}

// The sentence of a save the server took: over the file, as a conflict
// copy beside it (the file changed meanwhile), or beside it in another
// format.
export function savedSentence(t, app, name, answer) {
  if (typeof answer?.conflict === "string" && answer.conflict) return t("apps.viewer_saved_conflict", { app, name, copy: answer.conflict });
  if (answer?.beside) return t("apps.viewer_saved_beside", { app, name, copy: answer.name || "" });
  return t("apps.viewer_saved", { app, name });
}

// The text dialect header of a read, parsed; null when there is none or
// it is no JSON object.
export function dialectOf(text) {
  if (!text) return null;
  try {
    const d = JSON.parse(text);
    return d && typeof d === "object" && !Array.isArray(d) ? d : null;
  } catch {
    return null;
  }
}
