// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9e59b1dc2eee"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Y4K-vjbb.js",revision:null},{url:"assets/AdminPage-C9K3TG0w.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-bR4PClcK.js",revision:null},{url:"assets/AppearanceSection-k7frSmPe.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-DOdETZvo.css",revision:null},{url:"assets/AppsSection-DXbotHQY.js",revision:null},{url:"assets/AssistantSection-Dxd4K4yd.js",revision:null},{url:"assets/AuditSection-C6Ye9U59.js",revision:null},{url:"assets/DashboardSection-BLiX_N_8.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-VmxofXof.js",revision:null},{url:"assets/DigestsSection-NVPI0UQT.js",revision:null},{url:"assets/DropPage-C_-Q7Kdi.js",revision:null},{url:"assets/DuplicatesSection-B0Fjyt0p.js",revision:null},{url:"assets/EncryptionSection-xB1jiP6K.js",revision:null},{url:"assets/FieldInput-BBPjxw5b.js",revision:null},{url:"assets/FilesPage-BSyOybRG.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BwsBerqV.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DzenIGtf.js",revision:null},{url:"assets/LinksSection-GhxLFNNw.js",revision:null},{url:"assets/LoginPage-CJaoYLio.js",revision:null},{url:"assets/Notice-OSZg_rle.js",revision:null},{url:"assets/OncePassword-BBOV9PdX.js",revision:null},{url:"assets/PasswordNudge-BosmW8if.js",revision:null},{url:"assets/PushSection-DWBI0TbH.js",revision:null},{url:"assets/ReplicationSection-9W5xGTgo.js",revision:null},{url:"assets/RolesSection-Z_Ryo2jS.js",revision:null},{url:"assets/SearchSection-wGzEBaZE.js",revision:null},{url:"assets/SettingsSection-KKxF9lR5.js",revision:null},{url:"assets/SharePage-BN6E3HoQ.js",revision:null},{url:"assets/StoragesSection-Dui4JMOA.js",revision:null},{url:"assets/TemplatesSection-BNX5BIbt.js",revision:null},{url:"assets/TenantSection-DnQCyNkm.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-MHVaF4AF.js",revision:null},{url:"assets/ThumbnailsSection-B_SR01e_.js",revision:null},{url:"assets/TrashSection-lq5LDFuQ.js",revision:null},{url:"assets/TypeIcon-C5K7IxLt.js",revision:null},{url:"assets/UsageSection-0VFJ1FUU.js",revision:null},{url:"assets/UsersSection-sEpZLjGN.js",revision:null},{url:"assets/WebhooksSection-uTmNSbus.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BIRbKFu2.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Cgp5COlD.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-CoWHMivf.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BlqmGkdv.js",revision:null}];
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
