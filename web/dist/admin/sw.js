// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"2e8c7ce0364c"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BAKwKLzK.js",revision:null},{url:"assets/AdminPage-BdnLI3-v.js",revision:null},{url:"assets/AdminRows-BcXwVy4u.js",revision:null},{url:"assets/AppearanceSection-CdjAuFZv.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-TxPiBc3W.js",revision:null},{url:"assets/AuditSection-YfJ1fIL8.js",revision:null},{url:"assets/Dialog-eO9exAf_.js",revision:null},{url:"assets/DigestsSection-tB6sgJWQ.js",revision:null},{url:"assets/DropPage-B6cvMqP0.js",revision:null},{url:"assets/DuplicatesSection-DXdbA9Se.js",revision:null},{url:"assets/FieldInput-ImNCgvtK.js",revision:null},{url:"assets/FilesPage-BAL2ciii.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BSuuPafY.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-r3Wp1t58.js",revision:null},{url:"assets/LinksSection-ahtkt4yF.js",revision:null},{url:"assets/LoginPage-BJMxObZY.js",revision:null},{url:"assets/Notice-NB_qDeT8.js",revision:null},{url:"assets/OncePassword-CDZ3Y7ZI.js",revision:null},{url:"assets/PushSection-BYE_ryPJ.js",revision:null},{url:"assets/ReplicationSection-C4YvYLzc.js",revision:null},{url:"assets/RolesSection-BxQZZDJM.js",revision:null},{url:"assets/SearchSection-Ds9OY1sN.js",revision:null},{url:"assets/SettingsSection-BBp3RPAd.js",revision:null},{url:"assets/SharePage-TaDfRKJc.js",revision:null},{url:"assets/StoragesSection-BNGI314i.js",revision:null},{url:"assets/TemplatesSection-DxrwV90L.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-aQJWez9P.js",revision:null},{url:"assets/TenantsSection-CcxguLWz.js",revision:null},{url:"assets/ThumbnailsSection-DHQy0CWV.js",revision:null},{url:"assets/TrashSection-1QLdDtYo.js",revision:null},{url:"assets/TypeIcon-DHf7vFwJ.js",revision:null},{url:"assets/UserMenu-CWxLrp1h.js",revision:null},{url:"assets/UsersSection-T6PCdnSo.js",revision:null},{url:"assets/WebhooksSection-D7lG3UX5.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-EoiB9wcu.css",revision:null},{url:"assets/index-F2jhdZUq.js",revision:null},{url:"assets/linkapi-DKljIb34.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-DGathzMu.js",revision:null}];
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
