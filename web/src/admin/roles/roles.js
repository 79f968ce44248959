// What the role pages share: the catalogue as the server gives it, the
// words of a permission, a gap and a permission's source.

// A sentence one role page leaves for the next one it opens.
export const roleFlash = { text: "" };

export const GROUPS = ["files", "sharing", "access", "account", "admin"];

// { permissions, presets, apps } of the server, or null.
export async function loadCatalogue(api) {
  const r = await api.get("/api/admin/roles/catalogue");
  return r.ok && Array.isArray(r.data?.permissions) ? r.data : null;
}

export function permText(t, key) {
  const text = t(`perm.${key}`);
  return text === `perm.${key}` ? key : text;
}

export function presetText(t, name) {
  return name ? t(`roles.preset.${name}`) : t("roles.preset_none");
}

// One line for a gap: the missing permission and the role lacking it.
export function gapText(t, g) {
  const key = permText(t, g.key);
  if (g.role) return t("roles.gap", { key, role: t(`roles.builtin.${g.role}`) });
  return t("roles.gap_rule", { key, role: g.rule_name || `#${g.rule_id}` });
}

// Who holds a role, counted in words: "1 person, 2 groups".
export function holdersText(t, people, groups) {
  return t("roles.holders", { people: t("roles.people", { n: people }), groups: t("roles.groups", { n: groups }) });
}

// Where an effective permission comes from, in words.
export function sourceText(t, s) {
  if (!s || !s.kind) return t("perms.source.none");
  if (s.kind === "rule" && s.group_name) return t("perms.source.rule_group", { name: s.rule_name || "", group: s.group_name });
  if (s.kind === "rule") return t("perms.source.rule", { name: s.rule_name || "" });
  return t(`perms.source.${s.kind}`);
}
