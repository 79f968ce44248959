// The sections of the administration: one table, in the order of the left
// navigation. Each row names its address (/admin/<id>), the permission key
// that lets someone who is not an administrator use it (none: only
// administrators), the endpoint its page reads first (the probe of whether
// the caller may use it and whether this server has it), and its page,
// imported only when the section is opened (none yet: the section says it
// is not available). A new section is one more row here, and its title in
// the texts as "admin.section.<id>". Rows marked own are the signed-in
// person's own pages (reached from the menu under their name, not from the
// left navigation): everyone who is signed in may open them. Rows marked
// platform belong to the platform operator: an administrator of a
// customer tenant, whom their probe refuses, does not see them. A row's
// count names an endpoint answering {"count"}: a figure shown beside the
// section's name while it is above 0.
export const SECTIONS = [
  { id: "account", own: true, page: () => import("../account/AccountSection.vue") },
  { id: "shares", own: true, page: () => import("../account/LinksSection.vue") },
  { id: "trash", own: true, page: () => import("../account/TrashSection.vue") },
  { id: "notifications", own: true, page: () => import("../account/PushSection.vue") },
  { id: "assistant", own: true, page: () => import("../account/AssistantSection.vue") },
  { id: "store", own: true, page: () => import("../account/StoreSection.vue") },
  { id: "dashboard", perm: "admin.monitor", api: "/api/admin/dashboard", page: () => import("./dashboard/DashboardSection.vue") },
  { id: "users", perm: "admin.users", api: "/api/admin/users", page: () => import("./users/UsersSection.vue") },
  { id: "groups", perm: "admin.users", api: "/api/admin/groups", page: () => import("./groups/GroupsSection.vue") },
  { id: "roles", perm: "admin.users", api: "/api/admin/roles", page: () => import("./roles/RolesSection.vue") },
  { id: "grants", perm: "admin.grants", api: "/api/admin/grants", page: () => import("./grants/GrantsSection.vue") },
  { id: "storages", api: "/api/admin/storages", page: () => import("./storages/StoragesSection.vue") },
  { id: "tenants", platform: true, probe: "/api/admin/tenancy", api: "/api/admin/providers", page: () => import("./tenants/TenantsSection.vue") },
  { id: "tenant", api: "/api/admin/tenant", page: () => import("./tenant/TenantSection.vue") },
  { id: "appearance", platform: true, probe: "/api/admin/themes/", api: "/api/admin/themes", page: () => import("./appearance/AppearanceSection.vue") },
  { id: "settings", api: "/api/admin/settings", page: () => import("./settings/SettingsSection.vue") },
  { id: "encryption", api: "/api/admin/e2e/", page: () => import("./encryption/EncryptionSection.vue") },
  { id: "search", platform: true, probe: "/api/admin/search/settings", api: "/api/admin/search/settings", page: () => import("./search/SearchSection.vue") },
  { id: "thumbnails", api: "/api/admin/tools/thumbnails/settings", page: () => import("./thumbnails/ThumbnailsSection.vue") },
  { id: "templates", api: "/api/admin/templates/", page: () => import("./templates/TemplatesSection.vue") },
  { id: "webhooks", platform: true, probe: "/api/admin/webhooks", api: "/api/admin/webhooks", page: () => import("./webhooks/WebhooksSection.vue") },
  { id: "digests", api: "/api/admin/notifications/digest", page: () => import("./digests/DigestsSection.vue") },
  { id: "replication", platform: true, probe: "/api/admin/replica/settings", api: "/api/admin/replica/settings", count: "/api/admin/replica/failures/count", page: () => import("./replication/ReplicationSection.vue") },
  { id: "duplicates", api: "/api/admin/duplicates", page: () => import("./duplicates/DuplicatesSection.vue") },
  { id: "apps", platform: true, probe: "/api/admin/app-plugins/", api: "/api/admin/app-plugins/", page: () => import("./apps/AppsSection.vue") },
  { id: "plugins", platform: true, probe: "/api/admin/plugins/", api: "/api/admin/plugins/", page: () => import("./plugins/PluginsSection.vue") },
  { id: "usage", platform: true, probe: "/api/admin/usage?days=1", api: "/api/admin/usage?days=1", page: () => import("./usage/UsageSection.vue") },
  { id: "audit", perm: "admin.audit", api: "/api/admin/audit", page: () => import("./audit/AuditSection.vue") },
  { id: "system", platform: true, probe: "/api/admin/file-types", api: "/api/admin/file-types", page: () => import("./system/SystemSection.vue") },
];

export const SECTION_IDS = SECTIONS.map((s) => s.id);

export function sectionById(id) {
  return SECTIONS.find((s) => s.id === id) || null;
}

// The section the way into the administration opens: the first one for
// an administrator, else the first whose key the account holds; "" when
// the account may not use the administration.
export function firstSection(user, permissions = []) {
  if (user?.role === "admin") return SECTIONS.find((s) => !s.own).id;
  return SECTIONS.find((s) => s.perm && permissions.includes(s.perm))?.id || "";
}

// The sections the caller may use: their own pages, and every one for an
// administrator; for anyone else those whose key is among the caller's
// effective permissions (asked of the server, so a custom role, a group or
// an exception counts). An administrator asks only the probes of the
// platform sections; one of a customer tenant (whose account names its
// tenant's realm) has none of them and asks nothing.
export async function visibleSections(user, permissions, api) {
  const own = SECTIONS.filter((s) => s.own);
  if (user?.role === "admin" && user.realm) return SECTIONS.filter((s) => !s.platform);
  if (user?.role === "admin") {
    const refused = new Set();
    await Promise.all(
      SECTIONS.filter((s) => s.platform).map(async (s) => {
        if ((await api.get(s.probe)).status === 403) refused.add(s.id);
      }),
    );
    return SECTIONS.filter((s) => !refused.has(s.id));
  }
  const r = await api.get("/api/auth/me/permissions");
  const held = r.ok && Array.isArray(r.data?.allowed) ? r.data.allowed : permissions || [];
  return [...own, ...SECTIONS.filter((s) => s.perm && held.includes(s.perm))];
}

// What the administration gives the page of every section: the api client,
// the texts and their language, the offered languages, the signed-in
// person and their permission keys, the part of the address after the
// section (an item's id, "new", or empty for the list) and the function
// that moves to another address.
export const SECTION_PROPS = {
  api: { type: Object, required: true },
  t: { type: Function, required: true },
  lang: { type: String, required: true },
  offered: { type: Array, required: true },
  user: { type: Object, required: true },
  permissions: { type: Array, default: () => [] },
  id: { type: String, default: "" },
  go: { type: Function, required: true },
};
