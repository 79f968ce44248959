// The one way the administration shows a refused request: an answer that
// names a field puts its message under that input; any other answer
// becomes one sentence in a banner. Codes and the server's fixed English
// refusals are turned into sentences in the page's language; a code is
// never shown bare.

// Fixed English refusals of the administration endpoints -> text key.
const TEXTS = {
  "grant not found": "grants.gone",
  "cannot demote the last admin": "error.last_admin_demote",
  "cannot disable the last admin": "error.last_admin_disable",
  "cannot delete the last admin": "error.last_admin_delete",
  "only an administrator can change an administrator's account": "error.admin_target",
  "you cannot give an account a role above your own": "error.role_above_own",
  "quota_bytes must be >= 0": "editor.quota_negative",
  "quota: user not found": "error.not_found",
  "you cannot leave an account holding a permission you do not hold": "error.gain",
  "this account holds permissions you do not; only an administrator can change it": "error.takeover",
  "cannot assign a user to another tenant": "error.other_tenant",
  "only the supertenant may move a user between tenants": "error.move_tenant",
  "unknown provider_id": "error.unknown_tenant",
  "delegated administration is available to a signed-in session only, not to an API token": "error.delegated_token",
  forbidden: "error.forbidden",
  "not found": "error.not_found",
  "no such theme": "error.not_found",
  "user not found": "error.not_found",
  "storage not found": "error.not_found",
  "worker offline": "storages.activity.offline",
  "unknown driver": "storages.probe.unknown_driver",
  "bad id": "error.not_found",
  "bad json": "error.bad_request",
  "provider not found": "error.not_found",
  "cannot delete the supertenant": "error.tenant.platform_delete",
  "cannot disable the supertenant": "error.tenant.platform_disable",
  "cannot un-flag the supertenant - transfer it by setting is_supertenant on another provider": "error.tenant.platform_unflag",
  "tenant still has users - pass ?force=1 to delete them too": "error.tenant.has_users",
  "storage_id required": "tenants.storage_id_needed",
  "unknown storage": "error.tenant.unknown_storage",
  unauthorized: "error.signed_out",
  "search index disabled": "search.refused.disabled",
  "rebuild already in progress": "search.refused.busy",
  "no replica configured": "replication.refused.no_replica",
  "replica offline": "replication.refused.offline",
  "replica reconcile offline": "replication.refused.offline",
  "replica: another storage on this target already uses that folder": "replication.refused.folder_taken",
  "this storage is not linked to a replication target": "replication.refused.not_linked",
  "this storage is not linked to an enabled replication target": "replication.refused.not_linked_enabled",
  "storage_id required: more than one storage has a failure at that path": "replication.refused.which_storage",
  "no unresolved failure at that path and op": "replication.refused.no_failure",
  "bad storage id": "error.not_found",
  "update checking is disabled": "update.refused.off",
  "this install cannot upgrade itself (container image is immutable); upgrade the image instead": "update.refused.container",
};

// Refusals of the group endpoints: pattern, text key, the field they
// belong under ("" for the banner), and the values the text names.
const PATTERNS = [
  [/^group: invalid: group name is required$/, "error.group.name_required", "name"],
  [/^group: invalid: group name is longer than (\d+) characters$/, "error.group.name_long", "name", (m) => ({ max: m[1] })],
  [/^group: invalid: group description is longer than (\d+) characters$/, "error.group.description_long", "description", (m) => ({ max: m[1] })],
  [/^group: invalid: priority must be between (-?\d+) and (-?\d+)$/, "error.group.priority", "priority", (m) => ({ min: m[1], max: m[2] })],
  [/^group: invalid: unknown link kind "?(.*?)"?$/, "error.group.link_kind", "links", (m) => ({ kind: m[1] })],
  [/^group: invalid: a (\w+) link needs a group name$/, "error.group.link_empty", "links"],
  [/^group: invalid: a group can name at most (\d+) outside groups$/, "error.group.links_many", "links", (m) => ({ max: m[1] })],
  [/^a group with this name already exists$/, "error.group.name_taken", "name"],
  [/^a group that makes its members administrators gives no other role$/, "error.group.admin_role", "role"],
  [/^a group that makes its members administrators names its LDAP group by its full DN .*: (.*)$/s, "error.group.admin_dn", "links", (m) => ({ value: m[1] })],
  [/^unknown role: (.*)$/, "error.group.unknown_role", "role"],
  [/^the role belongs to another tenant than the group$/, "error.group.role_tenant", "role"],
  [/^you cannot give a role that allows a permission you do not hold$/, "error.group.role_beyond", "role"],
  [/^only an administrator can change a group that makes its members administrators$/, "error.group.admin_only", ""],
  [/^only an administrator can change who is in a group that makes its members administrators$/, "error.group.admin_members", "members"],
  [/^you cannot change which groups you are in$/, "error.group.own_membership", "members"],
  [/^you cannot delete a group you are in, or change its role or priority$/, "error.group.own_group", ""],
  [/^only an administrator can link a group to an outside directory$/, "error.group.links_admin", "links"],
  [/^only an administrator can change a group's role priority$/, "error.group.priority_admin", "priority"],
  [/^only an administrator can delete a group that makes its members administrators$/, "error.group.delete_admin", ""],
  [/^only an administrator can change where a group comes from$/, "error.group.detach_admin", ""],
  [/^only a group whose directory group was removed can be kept as a tavmo group$/, "error.group.detach_state", ""],
  [/^this person belongs to another tenant than the group$/, "error.group.member_tenant", "members"],
  [/^user not found: (\d+)$/, "error.group.member_missing", "members"],
  [/^group not found$/, "error.not_found", ""],
  [/^cannot remove the last admin from the group that makes them one$/, "error.group.last_admin", "members"],
  [/^this person is an administrator through a group; /, "error.admin_by_group", "role"],
  [/^perm: invalid: rule name is required$/, "error.perm.name_required", "name"],
  [/^perm: invalid: a viewer can never hold \[(.*)\]$/, "error.perm.viewer_never", "", (m, t) => ({ keys: m[1].split(" ").map((k) => t(`perm.${k}`)).join(", ") })],
  [/^(?:perm: invalid: )?unknown permission "(.*)"$/, "error.perm.unknown", "permissions", (m) => ({ key: m[1] })],
  [/^perm: invalid: Allow and Deny are only for some folders/, "error.perm.folders", "effects"],
  [/^perm: invalid: (.*)$/, "error.perm.invalid", "", (m) => ({ detail: m[1] })],
  [/^you cannot (allow|give a role that allows) a permission you do not hold$/, "error.perm.not_hold", ""],
  [/^people or groups hold this role/, "error.perm.held_by", ""],
  [/^gap_gone$/, "error.perm.gap_gone", ""],
  [/^bad json: want /, "error.bad_request", ""],
  [/^invalid mode ".*" \(mirror \| append_only \| skip\)$/, "replication.refused.mode", "mode"],
  [/^path_pattern required$/, "replication.refused.pattern", "path_pattern"],
  [/^name and driver required$/, "replication.targets.name_and_driver", "name"],
  [/^folder required$/, "replication.refused.folder_needed", "folder"],
  [/^replica cron|^cron: |^schedule: /, "replication.refused.cron", "report_cron"],
  [/^replication target \d+ does not exist$/, "replication.refused.target_missing", ""],
  [/^theme (light|dark) variant is missing (\S+)$/, "error.theme.missing", "", (m, t) => ({ variant: themeVariant(t, m[1]), token: m[2] })],
  [/^theme (light|dark) variant: "(.*)" is not a themeable token$/, "error.theme.unknown_token", "", (m, t) => ({ variant: themeVariant(t, m[1]), token: m[2] })],
  [/^theme (light|dark) variant: (\S+) must be a hex colour like #2f6ceb$/, "error.theme.colour", "", (m, t) => ({ variant: themeVariant(t, m[1]), token: m[2] })],
  [/^theme (light|dark) variant: (\S+) must be a px length like 8px$/, "error.theme.length", "", (m, t) => ({ variant: themeVariant(t, m[1]), token: m[2] })],
  [/^theme (light|dark) variant: (\S+) must be a plain font stack$/, "error.theme.font", "", (m, t) => ({ variant: themeVariant(t, m[1]), token: m[2] })],
  [/^theme (light|dark) variant has no tokens$/, "error.theme.no_tokens", "", (m, t) => ({ variant: themeVariant(t, m[1]) })],
  [/^this file says it is theme format (-?\d+); this tavmo reads format (\d+)$/, "error.theme.format", "", (m) => ({ found: m[1], reads: m[2] })],
  [/^this file is not a tavmo theme/, "error.theme.not_json", ""],
  [/^theme key must be /, "error.theme.key", ""],
  [/^theme name is required$/, "error.theme.name_required", ""],
  [/^theme name is capped at (\d+) characters$/, "error.theme.name_long", "", (m) => ({ max: m[1] })],
  [/^the plugin providing "(.*)" is not running - start it on the Plugins page and try again$/, "storages.plugin.not_running", "", (m) => ({ driver: m[1] })],
  [/^the plugin could not open this storage: (.*)$/s, "storages.plugin.cannot_open", "", (m) => ({ detail: m[1] })],
  [/^plugin fails its own claims - /, "storages.plugin.fails_claims", ""],
  [/^this tavmo was installed (with|by) /, "update.refused.package", ""],
  [/^cannot reach the update server: (.*)$/s, "update.refused.unreachable", "", (m) => ({ detail: m[1] })],
];

// The name of a theme's variant in the page's language, as a word inside a
// sentence.
function themeVariant(t, v) {
  return t(`theme.variant.${v}`).toLocaleLowerCase();
}

// Refusals of the tenant endpoints a form shows under an input: code ->
// text key and field.
const FIELD_CODES = {
  slug_taken: ["error.tenant.slug_taken", "slug"],
  "slug required": ["error.tenant.slug_required", "slug"],
  host_taken: ["error.tenant.host_taken", "host"],
  host_invalid: ["error.tenant.host_invalid", "host"],
  realm_taken: ["error.tenant.realm_taken", "realm"],
  realm_reserved: ["error.tenant.realm_reserved", "realm"],
  realm_invalid: ["error.tenant.realm_invalid", "realm"],
  realm_empty: ["error.tenant.realm_empty", "realm"],
  realm_immutable: ["error.tenant.realm_immutable", "realm"],
  secret_key_required: ["error.tenant.secret_key_required", "oidc_client_secret"],
};

// Codes whose server message is English only -> text key.
const CODES = {
  session_required: "error.session_required",
};

function sentence(text) {
  const s = String(text).trim();
  return s.charAt(0).toUpperCase() + s.slice(1) + (/[.!?…]$/.test(s) ? "" : ".");
}

// { field, text } for a refused answer ({ status, data }): field is "" for
// a banner.
export function problem(t, answer) {
  const d = answer?.data && typeof answer.data === "object" ? answer.data : {};
  const status = answer?.status ?? 0;
  if (status === 0) return { field: "", text: t("error.network") };
  if (status === 501) return { field: "", text: t("admin.unavailable") };
  const error = typeof d.error === "string" ? d.error : "";
  if (FIELD_CODES[error]) return { field: FIELD_CODES[error][1], text: t(FIELD_CODES[error][0]) };
  if (typeof d.field === "string" && d.field && d.message) return { field: d.field, text: d.message };
  if (CODES[error]) return { field: "", text: t(CODES[error]) };
  if (TEXTS[error]) return { field: "", text: t(TEXTS[error]) };
  for (const [pattern, key, field, values] of PATTERNS) {
    const m = pattern.exec(error);
    if (m) return { field, text: t(key, values ? values(m, t) : {}) };
  }
  const role = /^invalid role: (.*)$/.exec(error);
  if (role) return { field: "role", text: t("error.invalid_role", { role: role[1] }) };
  if (typeof d.message === "string" && d.message) return { field: "", text: d.message };
  if (error.includes(" ")) return { field: "", text: sentence(error) };
  if (status === 401) return { field: "", text: t("error.signed_out") };
  if (status === 403) return { field: "", text: t("error.forbidden") };
  if (status === 404) return { field: "", text: t("error.not_found") };
  return { field: "", text: t("error.failed", { status }) };
}

// Shows a refused answer in a form: under its field when it names one of
// the form's fields (any field when no list is given), else in the banner
// (errors and banner are refs). The problem, for what else the form does.
export function showProblem(t, answer, errors, banner, fields) {
  const p = problem(t, answer);
  if (p.field && (!fields || fields.includes(p.field))) errors.value = { [p.field]: p.text };
  else banner.value = p.text;
  return p;
}
