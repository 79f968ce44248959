// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9fc755d57025"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DJiiuXhr.js",revision:null},{url:"assets/AdminPage-D3qFgXko.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-BLAtegvg.js",revision:null},{url:"assets/AppearanceSection-Di7yfEed.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B1z6Gye7.css",revision:null},{url:"assets/AppsSection-Bn3dZQfX.js",revision:null},{url:"assets/AssistantSection-CJsrwneq.js",revision:null},{url:"assets/AuditSection-NSkhS7Zj.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-qq16ZnEY.js",revision:null},{url:"assets/Dialog-BigAe2Di.js",revision:null},{url:"assets/DigestsSection-GN1q2yzG.js",revision:null},{url:"assets/DropPage-BgVPcYgD.js",revision:null},{url:"assets/DuplicatesSection-CVZmuTcH.js",revision:null},{url:"assets/EncryptionSection-DevZUCDf.js",revision:null},{url:"assets/FieldInput-DRtbCc7x.js",revision:null},{url:"assets/FilesPage-DabUHrHn.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-ZXqMS_Ki.js",revision:null},{url:"assets/GroupsSection-BGgJZq33.js",revision:null},{url:"assets/LinksSection-Df47-uZH.js",revision:null},{url:"assets/LoginPage-HCYWBkM7.js",revision:null},{url:"assets/Notice-D8uc2-Re.js",revision:null},{url:"assets/OncePassword-BH8kKpYS.js",revision:null},{url:"assets/PasswordNudge-BCYaLGiQ.js",revision:null},{url:"assets/PluginsSection-BWM2ja9x.js",revision:null},{url:"assets/PluginsSection-M7lcdaCl.css",revision:null},{url:"assets/PushSection-C9ZKfNkd.js",revision:null},{url:"assets/ReplicationSection-DeUab7Bq.js",revision:null},{url:"assets/RolesSection-Cg1xkYWH.js",revision:null},{url:"assets/SearchSection-ChoFKrpE.js",revision:null},{url:"assets/SettingsSection-Cg_U9OEt.js",revision:null},{url:"assets/SharePage-YyWT8xEl.js",revision:null},{url:"assets/SignupPage-DENwIhKw.js",revision:null},{url:"assets/StoragesSection-DJ4twJu4.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-Cbp_SY1-.js",revision:null},{url:"assets/TemplatesSection-CPLrej5J.js",revision:null},{url:"assets/TenantSection-BvJI6yxU.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-8MPwCNPO.js",revision:null},{url:"assets/ThumbnailsSection-DngMiwnB.js",revision:null},{url:"assets/TrashSection-DxdX6-VE.js",revision:null},{url:"assets/TypeIcon-BjkrUmGI.js",revision:null},{url:"assets/UsageSection-zvWW9Sl5.js",revision:null},{url:"assets/UsersSection-DfpYNsVP.js",revision:null},{url:"assets/WebhooksSection-DOBCWste.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BYbNLjKU.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-8JY36moY.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-ob5_LgGv.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-hfvaozLl.js",revision:null}];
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
