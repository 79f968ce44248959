// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"84dcc7bb85b2"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CxuSuKVi.js",revision:null},{url:"assets/AdminPage-CjE_81KC.js",revision:null},{url:"assets/AppearanceSection-3kMyzwW3.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-LPBCUMTR.js",revision:null},{url:"assets/DigestsSection-eCtUKfAb.js",revision:null},{url:"assets/DropPage-DmxSNoKX.js",revision:null},{url:"assets/DuplicatesSection-DWjAL_CY.js",revision:null},{url:"assets/FieldInput-C4p1h5Vj.js",revision:null},{url:"assets/FilesPage-ClbLnr-G.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Dpv-4oKO.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BI-TXrOF.js",revision:null},{url:"assets/LinksSection-Du08RWuE.js",revision:null},{url:"assets/LoginPage-D6FWHtcr.js",revision:null},{url:"assets/Notice-eyVHhCsj.js",revision:null},{url:"assets/OncePassword-DCjLK4Ad.js",revision:null},{url:"assets/PushSection-Buuv9LRx.js",revision:null},{url:"assets/ReplicationSection-eeEUVi4v.js",revision:null},{url:"assets/RolesSection-WquR_TeF.js",revision:null},{url:"assets/SearchSection-crY2aCuF.js",revision:null},{url:"assets/SettingsSection-DBTp6wD9.js",revision:null},{url:"assets/SharePage-DO2HJI0J.js",revision:null},{url:"assets/StoragesSection-BBZKuMB_.js",revision:null},{url:"assets/TemplatesSection-BEugHofL.js",revision:null},{url:"assets/TenantSection-BcMmxDCQ.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantsSection-BP5z0wiI.js",revision:null},{url:"assets/ThumbnailsSection-DRHtuqSu.js",revision:null},{url:"assets/TrashSection-Bt9ohz9O.js",revision:null},{url:"assets/TypeIcon-CWwISRqY.js",revision:null},{url:"assets/UserMenu-CAf93JaI.js",revision:null},{url:"assets/UsersSection-CNfeQx8T.js",revision:null},{url:"assets/WebhooksSection-KZOH0vsr.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DcYlMIgK.js",revision:null},{url:"assets/index-m4Dl1pke.css",revision:null},{url:"assets/linkapi-BW_ilGd6.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-DI6TWomm.js",revision:null}];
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
