// JSON calls to the server, under its base path, in the page's language
// (the server words its refusals in it).
export function pageLanguage() {
  return typeof document !== "undefined" && document.documentElement?.lang ? document.documentElement.lang : "";
}

export function createApi(base) {
  // raw: a body sent as it is (a file, a form), its type the browser's.
  async function call(method, path, body, raw) {
    const init = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
    if (pageLanguage()) init.headers["Accept-Language"] = pageLanguage();
    if (raw !== undefined) {
      init.body = raw;
    } else if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(base + path, init);
    } catch {
      return { status: 0, ok: false, data: {}, headers: new Headers() };
    }
    let data = {};
    try {
      data = (await res.json()) ?? {};
    } catch {
      data = {};
    }
    return { status: res.status, ok: res.ok, data, headers: res.headers };
  }
  return {
    base,
    get: (path) => call("GET", path),
    post: (path, body = {}) => call("POST", path, body),
    patch: (path, body = {}) => call("PATCH", path, body),
    put: (path, body = {}) => call("PUT", path, body),
    del: (path, body) => call("DELETE", path, body),
    send: (method, path, raw) => call(method, path, undefined, raw),
  };
}
