// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9ea0ec69dfb2"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Bfy-Om_4.js",revision:null},{url:"assets/AdminPage-DzkXqTvq.js",revision:null},{url:"assets/AppearanceSection-Dzo4yTkr.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BddMn1ak.js",revision:null},{url:"assets/DigestsSection-4zpCXFNk.js",revision:null},{url:"assets/DropPage-CwUaHATI.js",revision:null},{url:"assets/DuplicatesSection-BA91Oopn.js",revision:null},{url:"assets/FieldInput-keO8YvpT.js",revision:null},{url:"assets/FilesPage-BR2TZqPa.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-DMHVNW0n.js",revision:null},{url:"assets/GroupsSection-DJbrPuBW.js",revision:null},{url:"assets/LinksSection-DmtlGYnJ.js",revision:null},{url:"assets/LoginPage-CIQAod3u.js",revision:null},{url:"assets/Notice-ChjGj9Dz.js",revision:null},{url:"assets/OncePassword-xG8ulGxb.js",revision:null},{url:"assets/PushSection-CJ2yhrA1.js",revision:null},{url:"assets/ReplicationSection-B13WL9fZ.js",revision:null},{url:"assets/RolesSection-DqPzLa_A.js",revision:null},{url:"assets/SearchSection-BHwh1pb8.js",revision:null},{url:"assets/SettingsSection-BeaoYSUU.js",revision:null},{url:"assets/SharePage-HxuU1lvN.js",revision:null},{url:"assets/StoragesSection-_mcMgAti.js",revision:null},{url:"assets/TenantSection-Cj_sdoqR.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantsSection-Bc3SE8f9.js",revision:null},{url:"assets/ThumbnailsSection-DqxtQxna.js",revision:null},{url:"assets/TrashSection-Dtyzfrdp.js",revision:null},{url:"assets/TypeIcon-pbjV1Y8K.js",revision:null},{url:"assets/UserMenu-BK5D1PFm.js",revision:null},{url:"assets/UsersSection-B7mOUyrs.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-D8MU9-k4.css",revision:null},{url:"assets/index-DVz4ko2K.js",revision:null},{url:"assets/linkapi--0orZXrq.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-DHMW1lBk.js",revision:null}];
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
