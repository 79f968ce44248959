// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0433c457cb80"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CcTOkjOE.js",revision:null},{url:"assets/AdminPage-D4muQm9y.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-CyY7Gha8.js",revision:null},{url:"assets/AppSurface-BZ3OV2bp.js",revision:null},{url:"assets/AppearanceSection-Cj1WKy4i.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BAkjjmwK.js",revision:null},{url:"assets/AppsSection-CHsEbboX.css",revision:null},{url:"assets/AssistantSection-BkRXPDMR.js",revision:null},{url:"assets/AuditSection-CyXSMb83.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-QcLxdhwN.js",revision:null},{url:"assets/Dialog-C4FNX3JH.js",revision:null},{url:"assets/DigestsSection-C9b3A5z3.js",revision:null},{url:"assets/DropPage-DQ5GAGoY.js",revision:null},{url:"assets/DuplicatesSection-D4eIwLRQ.js",revision:null},{url:"assets/EncryptionSection-BhQghaKM.js",revision:null},{url:"assets/FieldInput-rrqevYpP.js",revision:null},{url:"assets/FilesPage-Ca8bbDlk.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-B5fqocI8.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-6G5U0UA5.js",revision:null},{url:"assets/LinksSection-CyjlYIsp.js",revision:null},{url:"assets/LoginPage-Dw7t8PBo.js",revision:null},{url:"assets/Notice-CouIWn2m.js",revision:null},{url:"assets/OncePassword-CY48qKKX.js",revision:null},{url:"assets/PasswordNudge-Dq_44e79.js",revision:null},{url:"assets/PluginsSection-2_V_HMSm.css",revision:null},{url:"assets/PluginsSection-CCHci3Zq.js",revision:null},{url:"assets/PushSection-DbsljZ7f.js",revision:null},{url:"assets/ReplicationSection-DG0vArYx.js",revision:null},{url:"assets/RolesSection-C5Lg_p7v.js",revision:null},{url:"assets/SearchSection-M4g6QQ7P.js",revision:null},{url:"assets/SettingsSection-DNSQfeB5.js",revision:null},{url:"assets/SharePage-yAI9ZFlG.js",revision:null},{url:"assets/SignupPage-ConLZoFY.js",revision:null},{url:"assets/StoragesSection-CebCjutu.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-CmvWV6Z1.js",revision:null},{url:"assets/TemplatesSection-Cn7FArdL.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantSection-pkNpY5dQ.js",revision:null},{url:"assets/TenantsSection-BjXN3ScL.js",revision:null},{url:"assets/ThumbnailsSection-BlH4CVC6.js",revision:null},{url:"assets/TrashSection-DFIFY12I.js",revision:null},{url:"assets/UsageSection-DkXKws_F.js",revision:null},{url:"assets/UsersSection-Gy0ud1sC.js",revision:null},{url:"assets/WebhooksSection-wH6wFzGX.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BXy64RYK.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-DRud0iKT.js",revision:null},{url:"assets/linkapi-DZrgjTqV.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CPMWXwnW.js",revision:null}];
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
