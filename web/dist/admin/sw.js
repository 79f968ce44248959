// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"e16bcc7bb8e9"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DdI4c1xg.js",revision:null},{url:"assets/AdminPage-BMGwe_TP.js",revision:null},{url:"assets/AppearanceSection-DxWMK4ZJ.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CEUoITJi.js",revision:null},{url:"assets/DropPage-CaXNhoxu.js",revision:null},{url:"assets/DuplicatesSection-TO9RPrah.js",revision:null},{url:"assets/FieldInput-DIvdf0PB.js",revision:null},{url:"assets/FilesPage-DFvD4q6A.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-yP5G8St6.js",revision:null},{url:"assets/GroupsSection-dC6J9PGm.js",revision:null},{url:"assets/LinksSection-DZ8tmypl.js",revision:null},{url:"assets/LoginPage-Bh-gfyHu.js",revision:null},{url:"assets/Notice-XurtQ0F6.js",revision:null},{url:"assets/OncePassword-CzOFZQhu.js",revision:null},{url:"assets/PushSection-CqCQfPaA.js",revision:null},{url:"assets/ReplicationSection-DECa6NIg.js",revision:null},{url:"assets/RolesSection-DSmZMMpf.js",revision:null},{url:"assets/SearchSection-_W9DZKSV.js",revision:null},{url:"assets/SettingsSection-DJF4ROCT.js",revision:null},{url:"assets/SharePage-Bz2ATt3b.js",revision:null},{url:"assets/StoragesSection-CQe3Uitt.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-D3A4ipTo.js",revision:null},{url:"assets/TenantsSection-K-dHPUZm.js",revision:null},{url:"assets/ThumbnailsSection-C2QMIiDF.js",revision:null},{url:"assets/TrashSection-wNlL2WZi.js",revision:null},{url:"assets/TypeIcon-DGgY66KB.js",revision:null},{url:"assets/UserMenu-chU4RjmX.js",revision:null},{url:"assets/UsersSection-BsM9JvyP.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CKDglSWu.js",revision:null},{url:"assets/index-vWDd6Ix7.css",revision:null},{url:"assets/linkapi-DAdFjclD.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-C_aj1qSr.js",revision:null}];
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
