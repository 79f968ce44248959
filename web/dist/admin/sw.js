// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"dd6943bc43bd"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CUG1skGw.js",revision:null},{url:"assets/AdminPage-HBSd-jOJ.js",revision:null},{url:"assets/AppearanceSection-D0rvCmEz.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Cz8yi_oZ.js",revision:null},{url:"assets/DigestsSection-oVF60C8o.js",revision:null},{url:"assets/DropPage-BX46-Tqn.js",revision:null},{url:"assets/DuplicatesSection-D2n4rQmI.js",revision:null},{url:"assets/FieldInput-B9ch-HNB.js",revision:null},{url:"assets/FilesPage-CXI14aIG.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-CVGYkplQ.js",revision:null},{url:"assets/GroupsSection-CUIDDi__.js",revision:null},{url:"assets/LinksSection-2tOI-tQB.js",revision:null},{url:"assets/LoginPage-BqQqkIrM.js",revision:null},{url:"assets/Notice-DBj-bkPt.js",revision:null},{url:"assets/OncePassword-VvLaMlPj.js",revision:null},{url:"assets/PushSection-DtzbP4B7.js",revision:null},{url:"assets/ReplicationSection-DKq5XC7q.js",revision:null},{url:"assets/RolesSection-BB8gWBnh.js",revision:null},{url:"assets/SearchSection-C0FlVHc7.js",revision:null},{url:"assets/SettingsSection-BJ9HnoXZ.js",revision:null},{url:"assets/SharePage-Crjy7UZd.js",revision:null},{url:"assets/StoragesSection-C3J67m1q.js",revision:null},{url:"assets/TemplatesSection-Cy_DgHaZ.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-DuDqOvKt.js",revision:null},{url:"assets/TenantsSection-BQaXXrIa.js",revision:null},{url:"assets/ThumbnailsSection-FBFMrPoT.js",revision:null},{url:"assets/TrashSection-DlY7k7oq.js",revision:null},{url:"assets/TypeIcon-BrY6uXqE.js",revision:null},{url:"assets/UserMenu-r3hF2ulT.js",revision:null},{url:"assets/UsersSection-BWnAQYK6.js",revision:null},{url:"assets/WebhooksSection-DEQ1fgU8.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-D4zSiRS1.js",revision:null},{url:"assets/index-h1SNwsao.css",revision:null},{url:"assets/linkapi-8c41X5D5.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-C6PZXXya.js",revision:null}];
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
