// What the account pages show of an account: its role, status and badges
// in words, dates in the page's language, and the choices of language and
// time zone.
import { languageLabel } from "../../i18n.js";

export const ROLES = ["user", "viewer", "admin"];

// A sentence one account page leaves for the next one it opens.
export const flash = { text: "" };

// The roles the caller may hand out: a delegated administrator never makes
// an administrator.
export function rolesFor(caller) {
  return caller?.role === "admin" ? ROLES : ROLES.filter((r) => r !== "admin");
}

export function roleText(t, role) {
  return ROLES.includes(role) ? t(`users.role.${role}`) : role;
}

export function statusText(t, u) {
  if (u.enabled) return t("users.status.active");
  if (u.disabled_reason === "pending_approval" || u.disabled_reason === "directory") {
    return t(`users.disabled.${u.disabled_reason}`);
  }
  return t("users.status.off");
}

// The badges of an account, as texts.
export function badges(t, u) {
  const out = [];
  if (u.admin_by_group) out.push(t("users.badge.group"));
  if (u.sso_linked) out.push(t("users.badge.sso"));
  if (u.auth_source && u.auth_source !== "local") {
    out.push(t("users.badge.source", { source: u.auth_directory || u.auth_source.toUpperCase() }));
  }
  return out;
}

export function dateText(lang, value) {
  if (!value) return "";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "";
  return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(d);
}

// [{ code, name }] of the languages offered, plus extra when it is not
// among them (an account's language the server no longer offers).
export function languages(lang, offered, extra = "") {
  const codes = [...offered];
  if (extra && !codes.includes(extra)) codes.push(extra);
  return codes.map((code) => ({ code, name: languageLabel(lang, code) }));
}

export function timeZones() {
  try {
    return Intl.supportedValuesOf("timeZone");
  } catch {
    return [];
  }
}

// The tenants an account may be placed in, [{ id, name }], for the
// platform operator of a multi-tenant server; null for anyone else (an
// administrator of a customer tenant has its realm) and wherever the
// server does not list tenants.
export async function tenantList(api, caller) {
  if (caller?.role !== "admin" || caller.realm) return null;
  const r = await api.get("/api/admin/providers");
  if (!r.ok || !r.data.multi_tenant || !Array.isArray(r.data.providers)) return null;
  return r.data.providers.map((p) => ({ id: p.id, name: p.name || p.slug || `#${p.id}` }));
}
