// What the group pages share: the roles a group may lend, by name, and the
// words for a group's directory state.

// A sentence one group page leaves for the next one it opens.
export const groupFlash = { text: "" };

export const MIN_PRIORITY = -1000;
export const MAX_PRIORITY = 1000;
export const MAX_LINKS = 50;

// Map of role id -> name of the custom roles the caller may read (the
// "rules" of the roles list); empty where the server does not list them.
export async function roleNames(api) {
  const r = await api.get("/api/admin/roles");
  const list = Array.isArray(r.data?.rules) ? r.data.rules : [];
  return new Map(r.ok ? list.filter((x) => x && x.id).map((x) => [x.id, x.name || `#${x.id}`]) : []);
}

export function roleLabel(t, names, id) {
  if (!id) return t("groups.no_role");
  return names.get(id) || t("groups.role_number", { id });
}

// The directory a group is kept by and its state, in words; "" for a
// group of this server.
export function directoryText(t, g) {
  if (!g.directory_id && !g.directory_name) return "";
  const name = g.directory_name || g.directory_id;
  return g.directory_state === "removed" ? t("groups.dir.removed", { name }) : t("groups.dir.synced", { name });
}

// The links of a group as lines of "kind: value".
export function linksText(links) {
  return (links || []).map((l) => `${l.kind}: ${l.value}`).join("\n");
}

// Lines of "kind: value" (a line without a kind is an LDAP DN when it has
// "=", else a single sign-on group name) as links.
export function parseLinks(text) {
  const out = [];
  for (const raw of String(text).split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const m = /^(ldap|sso)\s*:\s*(.*)$/i.exec(line);
    if (m) out.push({ kind: m[1].toLowerCase(), value: m[2].trim() });
    else out.push({ kind: line.includes("=") ? "ldap" : "sso", value: line });
  }
  return out;
}
