// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"c183bff71c51"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DzCPK7VQ.js",revision:null},{url:"assets/AdminPage-Btd_RurI.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-B0rcc3XV.js",revision:null},{url:"assets/AppSurface-L20dZeu4.js",revision:null},{url:"assets/AppearanceSection-bPZslQt8.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B_L9rCnm.css",revision:null},{url:"assets/AppsSection-C7b_Tsio.js",revision:null},{url:"assets/AssistantSection-DDMO1IjI.js",revision:null},{url:"assets/AuditSection-Vq5xP---.js",revision:null},{url:"assets/DashboardSection-CWQa0KqD.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-DC-aSi-1.js",revision:null},{url:"assets/DigestsSection-x13cTBAS.js",revision:null},{url:"assets/DropPage-BeU0HtkS.js",revision:null},{url:"assets/DuplicatesSection-z01zMt68.js",revision:null},{url:"assets/EncryptionSection-DD1M280v.js",revision:null},{url:"assets/FieldInput-DsEIkwqF.js",revision:null},{url:"assets/FilesPage-BTuRu_ir.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Bdey1GMP.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-C1Da6YJj.js",revision:null},{url:"assets/LinksSection-DQrJd1qX.js",revision:null},{url:"assets/LoginPage-bdZpLgwK.js",revision:null},{url:"assets/Notice-DM6LtM07.js",revision:null},{url:"assets/OncePassword-Bb4PKuEs.js",revision:null},{url:"assets/PasswordNudge-YuR66_8J.js",revision:null},{url:"assets/PluginsSection-2_V_HMSm.css",revision:null},{url:"assets/PluginsSection-BkRDNK5P.js",revision:null},{url:"assets/PushSection-dY0ilkGZ.js",revision:null},{url:"assets/ReplicationSection-Bt-3F7GG.js",revision:null},{url:"assets/RolesSection-BBfLRdcX.js",revision:null},{url:"assets/SearchSection-DSht8P6D.js",revision:null},{url:"assets/SettingsSection-uRzG3N42.js",revision:null},{url:"assets/SharePage-opGvEGtT.js",revision:null},{url:"assets/SignupPage-BW5Zxqa7.js",revision:null},{url:"assets/StoragesSection-BrvWMCne.js",revision:null},{url:"assets/SystemSection-B17LGG8q.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/TemplatesSection-O3LZJaKn.js",revision:null},{url:"assets/TenantSection-BpZtChaT.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-DCNej7pf.js",revision:null},{url:"assets/ThumbnailsSection-fDPY7rrP.js",revision:null},{url:"assets/TrashSection-CygzDrSf.js",revision:null},{url:"assets/TypeIcon-Brvp0QjB.js",revision:null},{url:"assets/UsageSection-Dvs1XioF.js",revision:null},{url:"assets/UsersSection-BfRqu2rN.js",revision:null},{url:"assets/WebhooksSection-CPuRJo-f.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-UugM304x.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-B_K2hvWf.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-BN0xJMJO.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-C46LIJx1.js",revision:null}];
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
