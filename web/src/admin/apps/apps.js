// What the apps pages show of an app and of the app platform.
import { pageLanguage } from "../../api.js";
import { problem } from "../problems.js";
import { dateText } from "../users/accounts.js";

// A text an app gives in several languages: the reader's, else English,
// else the first it has.
export function textIn(lang, v) {
  if (typeof v === "string") return v;
  if (!v || typeof v !== "object") return "";
  const primary = String(lang || "").split("-")[0];
  return v[lang] || v[primary] || v.en || Object.values(v).find((x) => typeof x === "string") || "";
}

// The app's name as its rows show it: its label, else its name.
export function appLabel(lang, app) {
  return textIn(lang, app?.label) || app?.name || "";
}

// The sentences about the app platform, in the order they are read.
const SAID = ["state", "arch", "signature", "dev_build", "update_check"];
export function runtimeLines(runtime) {
  const said = runtime?.said && typeof runtime.said === "object" ? runtime.said : {};
  return SAID.filter((k) => typeof said[k] === "string" && said[k]).map((k) => ({ key: k, text: said[k] }));
}

// Why apps are off, as a sentence: switched off by the configuration, or
// the platform did not start (with the reason the server gave).
export const OFF_BY_CONFIG = "app plugins are disabled on this instance (TAVMO_APP_PLUGINS_DISABLED)";
export function offReason(t, runtime) {
  const why = String(runtime?.disabled_reason || "");
  if (!why || why === OFF_BY_CONFIG) return t("appadmin.off_config");
  return t("appadmin.off_failed", { reason: why });
}

// An app's state in words.
export function stateText(t, app) {
  const known = ["running", "disabled", "failed", "refused", "setup"];
  return known.includes(app?.state) ? t(`appadmin.state.${app.state}`) : t("appadmin.state.other", { state: app?.state || "" });
}

export function sourceText(t, app) {
  const known = ["upload", "url", "github"];
  return known.includes(app?.source) ? t(`appadmin.source.${app.source}`) : app?.source || "";
}

// An app's update line: the newer version its source has and what stops
// it, from the last check's record and the server's own sentence.
export function updateLine(t, app) {
  const u = app?.update;
  const said = app?.update_said || "";
  if (!u?.version) return said;
  if (u.status === "available") return t("appadmin.update.available", { version: u.version });
  if (u.status === "needs_approval") return said ? t("appadmin.update.needs_approval", { version: u.version, what: said }) : t("appadmin.update.needs_approval_plain", { version: u.version });
  return said;
}

// The report of a check of every app's source: "2 checked, 1 needs
// approval", naming only what happened.
export function reportText(t, report) {
  if (!report) return "";
  const parts = [t("appadmin.report.checked", { count: Number(report.checked) || 0 })];
  for (const k of ["updated", "available", "needs_approval", "failed"]) {
    const n = Array.isArray(report[k]) ? report[k].length : 0;
    if (n) parts.push(t(`appadmin.report.${k}`, { count: n }));
  }
  return parts.join(", ");
}

// What removing an app erases, in words.
export function countsText(t, lang, counts, sizeOf) {
  const c = counts || {};
  const parts = [];
  if (c.data_keys) parts.push(t("appadmin.erase.data", { count: c.data_keys, size: sizeOf(c.data_bytes || 0, lang) }));
  if (c.state_rows) parts.push(t("appadmin.erase.state", { count: c.state_rows }));
  if (c.locks) parts.push(t("appadmin.erase.locks", { count: c.locks }));
  if (c.links) parts.push(t("appadmin.erase.links", { count: c.links }));
  return parts.join(", ");
}

export { dateText };

// A handler of a file type by name: an app's label, the built-in viewer,
// the document server.
// The key of a file kind an app would handle: "open .txt".
export const kindKey = (k) => `${k.capability} .${k.ext}`;

// The placements of kinds as chosen in places (kindKey -> place), each
// kind's default place where none was chosen.
export function placementsOf(kinds, places) {
  return (kinds || []).map((k) => ({
    capability: k.capability,
    ext: k.ext,
    handler: k.handler?.id || "",
    place: places?.[kindKey(k)] || k.default || "last",
  }));
}

export function handlerName(t, lang, h) {
  if (!h) return "";
  if (h.id === "builtin") return t("appadmin.handler.builtin");
  if (h.id === "onlyoffice") return t("appadmin.handler.onlyoffice");
  return textIn(lang, h.label) || h.id;
}

// A form posted as multipart/form-data, answered as api.js answers.
export async function postForm(api, path, form) {
  const headers = { Accept: "application/json" };
  if (pageLanguage()) headers["Accept-Language"] = pageLanguage();
  let res;
  try {
    res = await fetch(api.base + path, { method: "POST", credentials: "same-origin", headers, body: form });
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

// A refused install, upgrade or change: its sentence, and the technical
// detail the page folds away.
export function refusalOf(t, r) {
  if (r.status === 501) return { message: t("appadmin.fetch_unavailable"), detail: "" };
  const d = r.data || {};
  const message = typeof d.message === "string" && d.message ? d.message : problem(t, r).text;
  const detail = typeof d.detail === "string" && d.detail !== message ? d.detail : "";
  return { message, detail };
}
