// What the file manager component sends and reads, fitted to the server's
// file manager endpoint (/api/files/manager).
//
// The component names the folder on screen in the query; the server takes
// the target of a change from the body ("path"), and for a move the
// destination, which the component sends as "item". Listings carry sizes in
// "size" and times in Unix milliseconds; the component shows "file_size"
// and Unix seconds. Refusals carry their text in "error" (the coded
// envelope also in "message"); the component shows "message".

export function toServer(req) {
  // The component starts with no storage chosen ("adapter" null); the
  // server then picks the first one.
  const params = Object.fromEntries(Object.entries(req.params || {}).filter(([, v]) => v != null));
  if (req.method === "get") return { ...req, params };
  delete params.m;
  const target = params.q === "move" ? bodyValue(req.body, "item") : params.path;
  let body = req.body;
  if (typeof FormData !== "undefined" && body instanceof FormData) {
    if (!body.has("path") && target != null) body.set("path", target);
  } else {
    body = { ...(body || {}) };
    if (body.path == null && target != null) body.path = target;
  }
  return { ...req, params, body };
}

function bodyValue(body, key) {
  if (body == null) return undefined;
  if (typeof FormData !== "undefined" && body instanceof FormData) return body.get(key) ?? undefined;
  return body[key];
}

export function entry(e) {
  const out = { ...e };
  out.file_size = e.type === "dir" ? null : (e.size ?? null);
  out.last_modified = typeof e.last_modified === "number" ? Math.floor(e.last_modified / 1000) : null;
  return out;
}

export function messageOf(data) {
  if (data == null || typeof data !== "object") return "";
  if (typeof data.message === "string" && data.message) return data.message;
  if (typeof data.error === "string") return data.error;
  return "";
}

export function fromServerBody(data, ok) {
  if (data == null || typeof data !== "object" || Array.isArray(data)) return data;
  if (!ok) return { ...data, message: messageOf(data) };
  const out = { ...data };
  if (Array.isArray(data.files)) out.files = data.files.map(entry);
  if (Array.isArray(data.folders)) out.folders = data.folders.map(entry);
  return out;
}

// Actions whose answers are file bodies, whatever their type.
const BODIES = ["preview", "download"];

// The component's fetchResponseInterceptor: the endpoint's JSON answers
// rewritten, file bodies (a JSON file's included) passed on untouched.
export async function fromServer(res, onSignedOut, refetch = fetch) {
  if (res.status === 401 && onSignedOut) onSignedOut();
  if (!(res.headers.get("Content-Type") || "").includes("application/json")) return res;
  const action = actionOf(res.url);
  if (res.ok && BODIES.includes(action)) return res;
  if (res.ok && action === "move") {
    // The endpoint answers with the destination's listing; the file
    // manager stays in the folder on screen.
    const u = new URL(res.url);
    u.searchParams.set("q", "index");
    u.searchParams.delete("action");
    return fromServer(await refetch(u.toString(), { credentials: "same-origin" }), onSignedOut, refetch);
  }
  let data;
  try {
    data = await res.clone().json();
  } catch {
    return res;
  }
  const headers = new Headers(res.headers);
  headers.delete("Content-Length");
  return new Response(JSON.stringify(fromServerBody(data, res.ok)), { status: res.status, statusText: res.statusText, headers });
}

function actionOf(url) {
  try {
    const q = new URL(url, "http://x").searchParams;
    return q.get("action") || q.get("q") || "";
  } catch {
    return "";
  }
}

// The request option of the component.
export function finderRequest(baseUrl, onSignedOut) {
  return {
    baseUrl,
    headers: {},
    params: {},
    body: {},
    transformRequest: toServer,
    fetchResponseInterceptor: (res) => fromServer(res, onSignedOut),
  };
}
