// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"d5d001a0d859"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DTVoM4De.js",revision:null},{url:"assets/AdminPage-CuFmmKyj.js",revision:null},{url:"assets/AppearanceSection-8_QG_X1l.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DYe2Sk1n.js",revision:null},{url:"assets/DigestsSection-BxfG7pBJ.js",revision:null},{url:"assets/DropPage-BqLynMJv.js",revision:null},{url:"assets/DuplicatesSection-C8xqnMfY.js",revision:null},{url:"assets/FieldInput-BuxLeo1d.js",revision:null},{url:"assets/FilesPage-JhygsZBh.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CP5R88ox.js",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GroupsSection-DI5zR_gT.js",revision:null},{url:"assets/LinksSection-RZZtYT3e.js",revision:null},{url:"assets/LoginPage-C5n91Zvt.js",revision:null},{url:"assets/Notice-DtBKOQhC.js",revision:null},{url:"assets/OncePassword-BIeNb5hU.js",revision:null},{url:"assets/PushSection-B4-_Jzey.js",revision:null},{url:"assets/ReplicationSection-BKkQuhcJ.js",revision:null},{url:"assets/RolesSection-CUvZGEg-.js",revision:null},{url:"assets/SearchSection-COuYoHhH.js",revision:null},{url:"assets/SettingsSection-BHQh5pYw.js",revision:null},{url:"assets/SharePage-UTpIRDRz.js",revision:null},{url:"assets/StoragesSection-C6OrMEX7.js",revision:null},{url:"assets/TemplatesSection-DPE5kOXS.js",revision:null},{url:"assets/TenantSection-C8oc3fOY.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantsSection-DIbm8VwM.js",revision:null},{url:"assets/ThumbnailsSection-DKau5WbC.js",revision:null},{url:"assets/TrashSection-CwE-uOX5.js",revision:null},{url:"assets/TypeIcon-KXgNpDyo.js",revision:null},{url:"assets/UserMenu-D18pOZY4.js",revision:null},{url:"assets/UsersSection-T0a_8bLZ.js",revision:null},{url:"assets/WebhooksSection-6SoNc6Jj.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-C4695r5V.css",revision:null},{url:"assets/index-CDANaw7d.js",revision:null},{url:"assets/linkapi-n55rOBWb.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-csNuyY8X.js",revision:null}];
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
