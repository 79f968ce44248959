import { offers } from "../capabilities.js";

// The sections of the administration: one table, in the order of the left
// navigation. Each row names its address (/admin/<id>), the permission key
// that lets someone who is not an administrator use it (none: only
// administrators), the endpoint its page reads first, and its page,
// imported only when the section is opened (none yet: the section says it
// is not available). A new section is one more row here, and its title in
// the texts as "admin.section.<id>". Rows marked own are the signed-in
// person's own pages (reached from the menu under their name, not from the
// left navigation): everyone who is signed in may open them. Rows marked
// platform belong to the platform operator: an administrator of a
// customer tenant (whose capabilities answer says the caller is not the
// platform's) does not see them. A row's needs names what the server must
// offer this person for the section to be there (an offer of
// capabilities.js): the capabilities answer decides. The administration
// of a feature the server has turned off (apps, the full-text index) needs
// nothing: its page says it is off and where it is turned on. A row's
// count names an endpoint answering {"count"}: a figure shown beside the
// section's name while it is above 0.
export const SECTIONS = [
  { id: "account", own: true, page: () => import("../account/AccountSection.vue") },
  { id: "shares", own: true, page: () => import("../account/LinksSection.vue") },
  { id: "trash", own: true, page: () => import("../account/TrashSection.vue") },
  { id: "notifications", own: true, page: () => import("../account/PushSection.vue") },
  { id: "assistant", own: true, needs: "assistant_page", page: () => import("../account/AssistantSection.vue") },
  { id: "store", own: true, page: () => import("../account/StoreSection.vue") },
  { id: "dashboard", perm: "admin.monitor", api: "/api/admin/dashboard", page: () => import("./dashboard/DashboardSection.vue") },
  { id: "users", perm: "admin.users", api: "/api/admin/users", page: () => import("./users/UsersSection.vue") },
  { id: "groups", perm: "admin.users", api: "/api/admin/groups", page: () => import("./groups/GroupsSection.vue") },
  { id: "roles", perm: "admin.users", api: "/api/admin/roles", page: () => import("./roles/RolesSection.vue") },
  { id: "grants", perm: "admin.grants", api: "/api/admin/grants", page: () => import("./grants/GrantsSection.vue") },
  { id: "storages", api: "/api/admin/storages", page: () => import("./storages/StoragesSection.vue") },
  { id: "tenants", platform: true, api: "/api/admin/providers", page: () => import("./tenants/TenantsSection.vue") },
  { id: "tenant", api: "/api/admin/tenant", page: () => import("./tenant/TenantSection.vue") },
  { id: "appearance", platform: true, api: "/api/admin/themes", page: () => import("./appearance/AppearanceSection.vue") },
  { id: "settings", api: "/api/admin/settings", page: () => import("./settings/SettingsSection.vue") },
  { id: "encryption", api: "/api/admin/e2e/", page: () => import("./encryption/EncryptionSection.vue") },
  { id: "search", platform: true, api: "/api/admin/search/settings", page: () => import("./search/SearchSection.vue") },
  { id: "thumbnails", api: "/api/admin/tools/thumbnails/settings", page: () => import("./thumbnails/ThumbnailsSection.vue") },
  { id: "templates", api: "/api/admin/templates/", page: () => import("./templates/TemplatesSection.vue") },
  { id: "webhooks", platform: true, api: "/api/admin/webhooks", page: () => import("./webhooks/WebhooksSection.vue") },
  { id: "digests", api: "/api/admin/notifications/digest", page: () => import("./digests/DigestsSection.vue") },
  { id: "replication", platform: true, api: "/api/admin/replica/settings", count: "/api/admin/replica/failures/count", page: () => import("./replication/ReplicationSection.vue") },
  { id: "duplicates", api: "/api/admin/duplicates", page: () => import("./duplicates/DuplicatesSection.vue") },
  { id: "apps", platform: true, api: "/api/admin/app-plugins/", page: () => import("./apps/AppsSection.vue") },
  { id: "plugins", platform: true, api: "/api/admin/plugins/", page: () => import("./plugins/PluginsSection.vue") },
  { id: "usage", platform: true, api: "/api/admin/usage?days=1", page: () => import("./usage/UsageSection.vue") },
  { id: "audit", perm: "admin.audit", api: "/api/admin/audit", page: () => import("./audit/AuditSection.vue") },
  { id: "system", platform: true, api: "/api/admin/file-types", page: () => import("./system/SystemSection.vue") },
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

// Whether the server offers section (its needs), by the capabilities
// answer caps (null without one).
export function sectionOffered(section, caps) {
  return !section.needs || offers(caps, section.needs);
}

// The sections the caller may use and the server offers: their own pages,
// and every one for an administrator but the platform's sections when the
// capabilities answer says the caller is not the platform's (or their
// account names a customer tenant's realm); for anyone else those whose
// key is among the caller's effective permissions (asked of the server,
// so a custom role, a group or an exception counts).
export async function visibleSections(user, permissions, api, caps = null) {
  const offered = SECTIONS.filter((s) => sectionOffered(s, caps));
  if (user?.role === "admin") {
    const platform = !user.realm && offers(caps, "platform");
    return offered.filter((s) => platform || !s.platform);
  }
  const r = await api.get("/api/auth/me/permissions");
  const held = r.ok && Array.isArray(r.data?.allowed) ? r.data.allowed : permissions || [];
  return offered.filter((s) => s.own || (s.perm && held.includes(s.perm)));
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
