// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a376019896ea"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-B0c-1KXK.js",revision:null},{url:"assets/AdminPage-swZZT1C4.js",revision:null},{url:"assets/AppearanceSection-CBI037pR.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BKFLUD9X.js",revision:null},{url:"assets/DigestsSection-QdZ0tlkE.js",revision:null},{url:"assets/DropPage-1PrJUqvQ.js",revision:null},{url:"assets/DuplicatesSection-BZeo3jpe.js",revision:null},{url:"assets/FieldInput-zpFEY6uO.js",revision:null},{url:"assets/FilesPage-CiSTq6dH.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Brv1dct7.js",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GroupsSection-WwjxyXoV.js",revision:null},{url:"assets/LinksSection-BzG-wsqS.js",revision:null},{url:"assets/LoginPage-Dv8aR6UZ.js",revision:null},{url:"assets/Notice-DZU5BI5I.js",revision:null},{url:"assets/OncePassword-BNGr-CxN.js",revision:null},{url:"assets/PushSection-CPAsS3jd.js",revision:null},{url:"assets/ReplicationSection-DjK1ne5T.js",revision:null},{url:"assets/RolesSection-BUu07TR3.js",revision:null},{url:"assets/SearchSection-CIXrKJnr.js",revision:null},{url:"assets/SettingsSection-rh8NyB87.js",revision:null},{url:"assets/SharePage-DKjhzwoC.js",revision:null},{url:"assets/StoragesSection-DAGvmR_y.js",revision:null},{url:"assets/TemplatesSection-CZra4mFt.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantSection-m6Fw8Ho9.js",revision:null},{url:"assets/TenantsSection-CkLj3loU.js",revision:null},{url:"assets/ThumbnailsSection-CVwAOIL5.js",revision:null},{url:"assets/TrashSection-CTbbN7gw.js",revision:null},{url:"assets/TypeIcon-CcuZk-cg.js",revision:null},{url:"assets/UserMenu-Cyu3loQq.js",revision:null},{url:"assets/UsersSection-CddUTDyy.js",revision:null},{url:"assets/WebhooksSection-DFtaRX6D.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-1t-MWfvl.js",revision:null},{url:"assets/index-m4Dl1pke.css",revision:null},{url:"assets/linkapi-Bl1geT65.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-pK94u9nN.js",revision:null}];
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
