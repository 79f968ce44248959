// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b187221ea6d2"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DkihHt3M.js",revision:null},{url:"assets/AdminPage-F2F1aV9L.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-qzQlJkSL.js",revision:null},{url:"assets/AppearanceSection-DSqSYJ5z.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-D0la3GR3.css",revision:null},{url:"assets/AppsSection-Pqar7N39.js",revision:null},{url:"assets/AssistantSection-BkTzGHl4.js",revision:null},{url:"assets/AuditSection-DLNh8PBO.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DviBczoD.js",revision:null},{url:"assets/Dialog-B4uXWO-K.js",revision:null},{url:"assets/DigestsSection-DwZhJb5s.js",revision:null},{url:"assets/DropPage-BMIBwDXc.js",revision:null},{url:"assets/DuplicatesSection-BGCioR0v.js",revision:null},{url:"assets/EncryptionSection-BuMTYCuR.js",revision:null},{url:"assets/FieldInput-DOtKYphE.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-i4aamtdH.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-mmABN04L.js",revision:null},{url:"assets/GroupsSection-BG4kCIf6.js",revision:null},{url:"assets/LinksSection-DnJqB5Jl.js",revision:null},{url:"assets/LoginPage-XabL8lnX.js",revision:null},{url:"assets/Notice-DXmVEdbN.js",revision:null},{url:"assets/OncePassword-Cq5cMCzI.js",revision:null},{url:"assets/PasswordNudge-DxtUsuYW.js",revision:null},{url:"assets/PushSection-KYUx1I_k.js",revision:null},{url:"assets/ReplicationSection-CpAinSR1.js",revision:null},{url:"assets/RolesSection-D0fkWhyN.js",revision:null},{url:"assets/SearchSection-Bek5zRAx.js",revision:null},{url:"assets/SettingsSection-BqUxymkh.js",revision:null},{url:"assets/SharePage-BCkxvOuh.js",revision:null},{url:"assets/SignupPage-BZSrM-96.js",revision:null},{url:"assets/StoragesSection-DL2qVYmj.js",revision:null},{url:"assets/SystemSection-DJ7tBPHc.js",revision:null},{url:"assets/SystemSection-N-SWLf2n.css",revision:null},{url:"assets/TemplatesSection-DC4B1HeZ.js",revision:null},{url:"assets/TenantSection-DZT8jk1S.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-BQYnoP1v.js",revision:null},{url:"assets/ThumbnailsSection-AmMKX0aN.js",revision:null},{url:"assets/TrashSection-Bu-Iy73c.js",revision:null},{url:"assets/TypeIcon-CpeT_L_T.js",revision:null},{url:"assets/UsageSection-CMiNBVWa.js",revision:null},{url:"assets/UsersSection-CHLDqR58.js",revision:null},{url:"assets/WebhooksSection-QpZm7St9.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BSQaUp6N.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/index-ZA6x5EpD.js",revision:null},{url:"assets/linkapi-rGtRWNgb.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-Cp08PspE.js",revision:null}];
const CACHE = "tavmo-shell-" + PRECACHE.map((e) => e.revision || "").join("");

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(PRECACHE.map((e) => e.url))));
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
  );
});

self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  event.respondWith(fetch(event.request).catch(() => caches.match("index.html")));
});

// A push of the server: {"v":1, "title", "body", "tag", "icon"?, "renotify"?}.
// The icon is named relative to the app; a click opens the app or brings
// an open tab of it forward.
self.addEventListener("push", (event) => {
  let m = {};
  try {
    m = event.data ? event.data.json() : {};
  } catch {
    m = { body: event.data ? event.data.text() : "" };
  }
  const app = new URL("../", self.registration.scope).href;
  const options = { body: m.body || "", tag: m.tag || undefined, renotify: !!(m.renotify && m.tag), data: { url: app } };
  if (m.icon) options.icon = new URL(m.icon, self.registration.scope).href;
  event.waitUntil(self.registration.showNotification(m.title || "tavmo", options));
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const url = event.notification.data?.url || new URL("../", self.registration.scope).href;
  event.waitUntil(
    self.clients.matchAll({ type: "window", includeUncontrolled: true }).then((tabs) => {
      const open = tabs.find((c) => c.url.startsWith(url));
      return open ? open.focus() : self.clients.openWindow(url);
    })
  );
});
