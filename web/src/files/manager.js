// The server's file manager endpoint (/api/files/manager) as the file
// manager page uses it: listings, search, new folders, renames, deletes
// and the addresses of a file's preview and download. Paths on the wire
// are "<storage>://<path inside it>".

export function wirePath(storage, path = "") {
  return `${storage}://${String(path).replace(/^\/+|\/+$/g, "")}`;
}

// { storage, path } of a wire path.
export function splitWire(text) {
  const s = String(text ?? "");
  const at = s.indexOf("://");
  if (at < 0) return { storage: "", path: s.replace(/^\/+|\/+$/g, "") };
  return { storage: s.slice(0, at), path: s.slice(at + 3).replace(/^\/+|\/+$/g, "") };
}

// The folder holding a path ("" at the top).
export function parentOf(path) {
  const p = String(path).replace(/^\/+|\/+$/g, "");
  const cut = p.lastIndexOf("/");
  return cut < 0 ? "" : p.slice(0, cut);
}

// A listing row as the page shows it.
export function row(e) {
  const { path } = splitWire(e.path);
  return {
    id: e.id ?? null,
    name: e.basename ?? path.split("/").pop() ?? "",
    path,
    wire: e.path,
    dir: e.type === "dir",
    size: e.type === "dir" ? null : (e.size ?? 0),
    mime: e.mime_type || "",
    modified: typeof e.last_modified === "number" ? e.last_modified : null,
    thumb: typeof e.thumb_url === "string" ? e.thumb_url : "",
    // The caller's level on the entry, when the storage judges by grants.
    perm: typeof e.perm === "string" ? e.perm : "",
    note: typeof e.thumb_note === "string" ? e.thumb_note : "",
    // End-to-end encryption: the file's kind ("folder", "vault", "file"),
    // a folder that holds a key file, and one that is a vault.
    encrypted: typeof e.encrypted === "string" ? e.encrypted : "",
    e2e: e.e2e === true,
    vault: e.e2e_vault === true,
    // An app's hold on the entry ({plugin, plugin_label, reason,
    // reason_text, until}) and the app state keys the caller may see.
    lock: e.locked === true && e.lock && typeof e.lock === "object" ? e.lock : null,
    appState: Array.isArray(e.app_state) ? e.app_state.filter((k) => typeof k === "string") : [],
  };
}

// A hit of the content search (a catalogue row) as a listing row, with
// its text fragment.
export function hitRow(n) {
  const it = row({ id: n.id, basename: n.name, path: `${n.storage}:/${n.path}`, type: n.type, size: n.size, mime_type: n.mime });
  it.snippet = typeof n.snippet === "string" ? n.snippet : "";
  it.encrypted = typeof n.encrypted === "string" ? n.encrypted : "";
  return it;
}

// A fragment's pieces: the words between « and » are marked. The server
// escapes the fragment for HTML; it is shown as text, so the escapes are
// turned back into their characters.
export function marked(snippet) {
  const plain = (s) => s.replace(/&(amp|lt|gt|#34|#39|quot);/g, (_, e) => ({ amp: "&", lt: "<", gt: ">", "#34": '"', "#39": "'", quot: '"' })[e]);
  const out = [];
  let rest = snippet || "";
  while (rest) {
    const open = rest.indexOf("«");
    if (open < 0) {
      out.push({ text: plain(rest), mark: false });
      break;
    }
    if (open > 0) out.push({ text: plain(rest.slice(0, open)), mark: false });
    const close = rest.indexOf("»", open + 1);
    const end = close < 0 ? rest.length : close;
    out.push({ text: plain(rest.slice(open + 1, end)), mark: true });
    rest = close < 0 ? "" : rest.slice(close + 1);
  }
  return out.filter((p) => p.text);
}

// A name beside the taken ones: "a (1).txt", "a (2).txt", …
export function freeName(name, taken) {
  const have = new Set([...taken].map((n) => n.toLowerCase()));
  if (!have.has(name.toLowerCase())) return name;
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let i = 1; ; i++) {
    const next = `${stem} (${i})${ext}`;
    if (!have.has(next.toLowerCase())) return next;
  }
}

export function createFiles(api) {
  const endpoint = "/api/files/manager";
  const query = (action, storage, path, extra = {}) => {
    const q = new URLSearchParams({ q: action, ...(storage ? { adapter: storage } : {}), path: wirePath(storage, path), ...extra });
    return `${endpoint}?${q}`;
  };
  return {
    list: (storage, path, sort = "") => api.get(query("index", storage, path, sort ? { sort } : {})),
    // The folders directly inside a folder.
    subfolders: (storage, path) => api.get(query("subfolders", storage, path)),
    // The backend's free space at a folder: {total, used, free, known}.
    space: (storage, path) => api.get(query("space", storage, path)),
    search: (storage, path, text) => api.get(query("search", storage, path, { filter: text })),
    // Files whose text holds the words, with a fragment each.
    contentSearch: (text) => api.get(`/api/files/search?${new URLSearchParams({ q: text, scope: "content", limit: "250" })}`),
    newFolder: (storage, path, name) => api.post(query("newfolder", storage, path), { path: wirePath(storage, path), name }),
    rename: (storage, path, item, name) =>
      api.post(query("rename", storage, path), { path: wirePath(storage, path), item: item.wire, name }),
    remove: (storage, path, items) =>
      api.post(query("delete", storage, path), {
        path: wirePath(storage, path),
        items: items.map((i) => ({ path: i.wire, type: i.dir ? "dir" : "file" })),
      }),
    // Moves items into a folder of the same storage.
    move: (storage, items, into) =>
      api.post(query("move", storage, into), {
        path: wirePath(storage, into),
        item: wirePath(storage, into),
        items: items.map((i) => ({ path: i.wire, type: i.dir ? "dir" : "file" })),
      }),
    uploadUrl: (storage, path) => api.base + query("upload", storage, path),
    previewUrl: (item) => api.base + query("preview", splitWire(item.wire).storage, item.path),
    downloadUrl: (item) => api.base + query("download", splitWire(item.wire).storage, item.path),
  };
}
