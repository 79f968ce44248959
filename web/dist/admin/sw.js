// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a30ff293f861"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DRZKtnzP.js",revision:null},{url:"assets/AdminPage-CcjzY_9D.js",revision:null},{url:"assets/AdminRows-BE62Z-Vf.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-oJ4Mja1p.js",revision:null},{url:"assets/Dialog-zXmA_uUK.js",revision:null},{url:"assets/DigestsSection-BwQT4qmg.js",revision:null},{url:"assets/DropPage-FwtBIbtz.js",revision:null},{url:"assets/DuplicatesSection-CPm3_-dB.js",revision:null},{url:"assets/FieldInput-C4BKs-jB.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-rhVHKVHM.js",revision:null},{url:"assets/GrantsSection-DgJ6ucnK.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-McCl99ba.js",revision:null},{url:"assets/LinksSection-C8xTYR5h.js",revision:null},{url:"assets/LoginPage-CDi-0-SH.js",revision:null},{url:"assets/Notice-Btd-EpWx.js",revision:null},{url:"assets/OncePassword-DKDqaK9L.js",revision:null},{url:"assets/PushSection-DbTqCYM4.js",revision:null},{url:"assets/ReplicationSection-CShoaWUI.js",revision:null},{url:"assets/RolesSection-C3eIPk-a.js",revision:null},{url:"assets/SearchSection-DH9OGDVM.js",revision:null},{url:"assets/SettingsSection-eqOYXvaq.js",revision:null},{url:"assets/SharePage-2cH8EDDc.js",revision:null},{url:"assets/StoragesSection-DW7tTKwx.js",revision:null},{url:"assets/TemplatesSection-BZIwwDwd.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-avyUB0SD.js",revision:null},{url:"assets/TenantsSection-BDIMzSKr.js",revision:null},{url:"assets/ThumbnailsSection-DY2d71JQ.js",revision:null},{url:"assets/TrashSection-CInT27fo.js",revision:null},{url:"assets/TypeIcon-DY8aUXkn.js",revision:null},{url:"assets/UserMenu-Bttd9R-E.js",revision:null},{url:"assets/UsersSection-CJ-96GVx.js",revision:null},{url:"assets/WebhooksSection-DFStWTg8.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BH553bF9.js",revision:null},{url:"assets/index-DGFwAi5y.css",revision:null},{url:"assets/linkapi-CHVEqXL8.js",revision:null},{url:"assets/problems-CoiNphs_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-Dq8_cqYD.js",revision:null}];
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
