// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"dda0ee95c8da"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C2CCIr0T.js",revision:null},{url:"assets/AdminPage-BIMnSZa1.js",revision:null},{url:"assets/AppearanceSection-BbS7LhB5.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CsqW4Q9j.js",revision:null},{url:"assets/DigestsSection-a7Go3-cV.js",revision:null},{url:"assets/DropPage-CVmdUGNp.js",revision:null},{url:"assets/DuplicatesSection-C5eYX098.js",revision:null},{url:"assets/FieldInput-CVd9VJ2M.js",revision:null},{url:"assets/FilesPage-D0FWupjt.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-DzPuK1_T.js",revision:null},{url:"assets/GroupsSection-D9F2wFmW.js",revision:null},{url:"assets/LinksSection-DI3Pddhx.js",revision:null},{url:"assets/LoginPage-CZH7rpf4.js",revision:null},{url:"assets/Notice-Sp60WB44.js",revision:null},{url:"assets/OncePassword-CLvYDPoc.js",revision:null},{url:"assets/PushSection-BTQ7_pU8.js",revision:null},{url:"assets/ReplicationSection-BwJfHngl.js",revision:null},{url:"assets/RolesSection-DB6cAYFL.js",revision:null},{url:"assets/SearchSection-sow3c5Tc.js",revision:null},{url:"assets/SettingsSection-D4MQSeUK.js",revision:null},{url:"assets/SharePage-Q_w6BbV4.js",revision:null},{url:"assets/StoragesSection-C_xpVhwy.js",revision:null},{url:"assets/TemplatesSection-n2mCdDcm.js",revision:null},{url:"assets/TenantSection-BkDzZCJR.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantsSection-CizU9fbD.js",revision:null},{url:"assets/ThumbnailsSection-_k-oZn00.js",revision:null},{url:"assets/TrashSection-BoD6Kelo.js",revision:null},{url:"assets/TypeIcon-C8e2xkpl.js",revision:null},{url:"assets/UserMenu-BRVcXU4Z.js",revision:null},{url:"assets/UsersSection-i9q9WXtH.js",revision:null},{url:"assets/WebhooksSection-B9iFmo0W.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-B5efg7dL.js",revision:null},{url:"assets/index-CYSCFhP3.css",revision:null},{url:"assets/linkapi-DiotL8Fx.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-4ErLKyrn.js",revision:null}];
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
