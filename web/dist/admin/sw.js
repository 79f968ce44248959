// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"8e592ebf4942"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CTzkeq25.js",revision:null},{url:"assets/AdminPage-DjWIpxs5.js",revision:null},{url:"assets/AppearanceSection-DvKxTUAS.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CDvEMXrt.js",revision:null},{url:"assets/DigestsSection-CJeBchzq.js",revision:null},{url:"assets/DropPage-DSzMwQG4.js",revision:null},{url:"assets/DuplicatesSection-DOaSQDXU.js",revision:null},{url:"assets/FieldInput-D3pKWOvZ.js",revision:null},{url:"assets/FilesPage-BEX8Jrh1.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BAC0JBdp.js",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GroupsSection-CEm1YP_m.js",revision:null},{url:"assets/LinksSection-DwF7adjr.js",revision:null},{url:"assets/LoginPage-usrP6uwn.js",revision:null},{url:"assets/Notice-vtm07W5x.js",revision:null},{url:"assets/OncePassword-BdR7jhY6.js",revision:null},{url:"assets/PushSection-DEFx7OcA.js",revision:null},{url:"assets/ReplicationSection-r-IXWqRN.js",revision:null},{url:"assets/RolesSection-DPE0f45n.js",revision:null},{url:"assets/SearchSection-czr9PHcw.js",revision:null},{url:"assets/SettingsSection-DRg8pvNz.js",revision:null},{url:"assets/SharePage-DXl3n38x.js",revision:null},{url:"assets/StoragesSection-BOXeFfap.js",revision:null},{url:"assets/TemplatesSection-DsK7g8zL.js",revision:null},{url:"assets/TenantSection-BnjwFC0W.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantsSection-B33K5Xq7.js",revision:null},{url:"assets/ThumbnailsSection-DYkZFDDr.js",revision:null},{url:"assets/TrashSection-D-qBsRgD.js",revision:null},{url:"assets/TypeIcon-Dvz3ALTv.js",revision:null},{url:"assets/UserMenu-DhQ7funb.js",revision:null},{url:"assets/UsersSection-D_i05PYF.js",revision:null},{url:"assets/WebhooksSection-V2t53h7U.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CEBS4B9_.js",revision:null},{url:"assets/index-Hk8eRxJ5.css",revision:null},{url:"assets/linkapi-Bbqvow66.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-Be_ouqLw.js",revision:null}];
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
