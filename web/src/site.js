// Where the page is: the server's base path, which part of the
// application the address names, and the addresses of the sign-in page, of
// folders and of public links.
import { SECTION_IDS } from "./admin/sections.js";

// Whether a click on a link of the application is a plain one, which the
// page follows in place; a click with a modifier key or another button is
// left to the browser (a new tab or window).
export function plainClick(e) {
  return e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey;
}

// Follows a click on a link of the application: a plain one goes to `to`
// through go, the page's own way there, instead of loading the address;
// any other is left to the browser.
export function followInPage(e, go, to) {
  if (!plainClick(e)) return;
  e.preventDefault();
  go(to);
}

export function basePath(doc = document) {
  const meta = doc.querySelector('meta[name="tavmo-base"]');
  return meta ? meta.getAttribute("content").replace(/\/+$/, "") : "";
}

// The application's areas: the administration side and the user's drive
// each have their own sign-in page.
const AREAS = ["/admin", "/drive"];

// The decoded segments of a path, or null when one does not decode or
// climbs ("." or "..").
function segments(rest) {
  const out = [];
  for (const raw of rest.split("/")) {
    if (raw === "") continue;
    let seg;
    try {
      seg = decodeURIComponent(raw);
    } catch {
      return null;
    }
    if (seg === "." || seg === ".." || seg.includes("/")) return null;
    out.push(seg);
  }
  return out;
}

// { area, page } for a path: page "login", "files" (with the storage and
// the folder inside it, "" for the first storage and its top), "admin"
// (with the section and the id of what it shows, "" for none), "share"
// and "drop" (public links: the key, and for a share the folder inside
// it), or "other".
export function place(pathname, base) {
  let p = pathname;
  if (base && (p === base || p.startsWith(base + "/"))) p = p.slice(base.length) || "/";
  if (p.startsWith("/files/edit")) return { area: "/admin", page: "files", storage: "", path: "" };
  if (p === "/signup" || p === "/signup/") return { area: "/admin", page: "signup" };
  if (p === "/signup/verify") return { area: "/admin", page: "signup", verify: true };
  for (const [prefix, page] of [["/s/", "share"], ["/d/", "drop"]]) {
    if (!p.startsWith(prefix)) continue;
    const segs = segments(p.slice(prefix.length));
    if (!segs || segs.length === 0 || (page === "drop" && segs.length > 1)) return { area: "/drive", page: "other" };
    const [key, ...rest] = segs;
    return page === "share" ? { area: "/drive", page, key, path: rest.join("/") } : { area: "/drive", page, key };
  }
  for (const area of AREAS) {
    if (p === area || p.startsWith(area + "/")) {
      const rest = p.slice(area.length).replace(/^\/+/, "");
      if (rest === "login" || rest.startsWith("login/")) return { area, page: "login" };
      if (area === "/admin") {
        const parts = rest.replace(/\/+$/, "").split("/");
        if (SECTION_IDS.includes(parts[0])) {
          // One app's tab has an address of its own: /admin/apps/<id>/<tab>.
          const tabbed = parts[0] === "apps" && parts.length === 3 && /^\d+$/.test(parts[1]) && /^[a-z]+$/.test(parts[2]);
          let id = "";
          try {
            id = parts.length === 2 ? decodeURIComponent(parts[1]) : tabbed ? `${parts[1]}/${parts[2]}` : "";
          } catch {
            return { area, page: "other" };
          }
          if ((parts.length > 2 && !tabbed) || (parts.length === 2 && id === "")) return { area, page: "other" };
          return { area, page: "admin", section: parts[0], id };
        }
      }
      const segs = segments(rest);
      if (!segs) return { area, page: "other" };
      const [storage = "", ...path] = segs;
      return { area, page: "files", storage, path: path.join("/") };
    }
  }
  return { area: "/admin", page: "other" };
}

// The address of a folder: /drive/<storage>/<path…>, each segment escaped.
export function folderPath(base, storage, path = "") {
  const segs = [storage, ...String(path).split("/")].filter((s) => s !== "").map(encodeURIComponent);
  return `${base}/drive/${segs.join("/")}`;
}

// The address of a public link's page, and of a folder inside a share.
export function linkPath(base, kind, key, path = "") {
  const segs = String(path).split("/").filter((s) => s !== "").map(encodeURIComponent);
  return `${base}/${kind}/${encodeURIComponent(key)}${segs.length ? "/" + segs.join("/") : ""}`;
}

// The address of an administration section (and of one of its items).
export function sectionPath(base, section, id = "") {
  const tabbed = section === "apps" && /^\d+\/[a-z]+$/.test(id);
  const item = tabbed ? id : encodeURIComponent(id);
  return `${base}/admin/${section}${id !== "" ? "/" + item : ""}`;
}

export function loginPath(base, area, query = "") {
  return `${base}${area}/login${query ? "?" + query : ""}`;
}

// The sign-in page for someone who opened here, coming back afterwards.
export function loginFor(base, area, loc) {
  const here = loc.pathname + loc.search + loc.hash;
  const home = `${base}${area}/`;
  return loginPath(base, area, here === home ? "" : "redirect=" + encodeURIComponent(here));
}

// The page a "redirect" value may send the browser to after sign-in: a
// path on this server under the base path, never another site, and never
// the sign-in page itself; null when the value is not one.
export function safeRedirect(raw, base, origin) {
  if (typeof raw !== "string" || raw === "" || raw.length > 2048) return null;
  let path = raw;
  if (/^[a-z][a-z0-9+.-]*:/i.test(raw)) {
    let u;
    try {
      u = new URL(raw);
    } catch {
      return null;
    }
    if (u.origin !== origin) return null;
    path = u.pathname + u.search + u.hash;
  }
  if (!path.startsWith("/") || path.startsWith("//") || /[\\\u0000-\u001f\u007f]/.test(path)) return null;
  if (base && path !== base && !path.startsWith(base + "/")) return null;
  const rest = base ? path.slice(base.length) : path;
  if (/^\/(admin|drive)\/login(\/|\?|#|$)/.test(rest)) return null;
  return path;
}
