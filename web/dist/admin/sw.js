// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a0333b5de627"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DQskcprQ.js",revision:null},{url:"assets/AdminPage-BukAWLfv.js",revision:null},{url:"assets/AppearanceSection-DeEnMsP5.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Dkx4wwJO.js",revision:null},{url:"assets/DigestsSection-o-YN02Nr.js",revision:null},{url:"assets/DropPage-BxNdsXr5.js",revision:null},{url:"assets/DuplicatesSection-xvD0oc7q.js",revision:null},{url:"assets/FieldInput-CjjU1I8S.js",revision:null},{url:"assets/FilesPage-CwnxOe3r.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BXBUi6bD.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BSlYD5n0.js",revision:null},{url:"assets/LinksSection-DGdYYVTx.js",revision:null},{url:"assets/LoginPage-BJL0u8sr.js",revision:null},{url:"assets/Notice-2KhqbAwV.js",revision:null},{url:"assets/OncePassword-Bwwg5JN4.js",revision:null},{url:"assets/PushSection-VA8CgWWR.js",revision:null},{url:"assets/ReplicationSection-B2FIdWOL.js",revision:null},{url:"assets/RolesSection-CXayymJH.js",revision:null},{url:"assets/SearchSection-DUfir2ko.js",revision:null},{url:"assets/SettingsSection-BdDsJ2nf.js",revision:null},{url:"assets/SharePage-a9Hez_UM.js",revision:null},{url:"assets/StoragesSection-CjyRQPgL.js",revision:null},{url:"assets/TemplatesSection-CEbq5qGe.js",revision:null},{url:"assets/TenantSection-B3d4E8E9.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantsSection-Dgy7Zhsn.js",revision:null},{url:"assets/ThumbnailsSection-w9A2Lw0K.js",revision:null},{url:"assets/TrashSection-2nmGKCT1.js",revision:null},{url:"assets/TypeIcon-BAqWLfKM.js",revision:null},{url:"assets/UserMenu-C_sl4YVx.js",revision:null},{url:"assets/UsersSection-DvXQGRe8.js",revision:null},{url:"assets/WebhooksSection-BvrT5XaD.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DiLwj34Z.js",revision:null},{url:"assets/index-m4Dl1pke.css",revision:null},{url:"assets/linkapi-CHDGH5CT.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-Gji0iLI_.js",revision:null}];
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
