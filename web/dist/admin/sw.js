// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b40094515ea5"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-B0qScBrO.js",revision:null},{url:"assets/AdminPage-0Rin5pRt.js",revision:null},{url:"assets/AdminRows-ehk4vvhr.js",revision:null},{url:"assets/AppearanceSection-DTHAJ7hR.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DGi-xhi3.js",revision:null},{url:"assets/DigestsSection-DGcoEzzk.js",revision:null},{url:"assets/DropPage-CKA4psS8.js",revision:null},{url:"assets/DuplicatesSection-Bb_BCn_k.js",revision:null},{url:"assets/FieldInput-DZQhjle0.js",revision:null},{url:"assets/FilesPage-5yHo4J3B.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BJ58B0O2.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Bakr0fh9.js",revision:null},{url:"assets/LinksSection-jrD3pBxy.js",revision:null},{url:"assets/LoginPage-DXFzzgkq.js",revision:null},{url:"assets/Notice-C4UhRecN.js",revision:null},{url:"assets/OncePassword-DsovwCtQ.js",revision:null},{url:"assets/PushSection-DKd5rQjr.js",revision:null},{url:"assets/ReplicationSection-DXeDAGC5.js",revision:null},{url:"assets/RolesSection-Co8MK5cn.js",revision:null},{url:"assets/SearchSection-CszxYyxU.js",revision:null},{url:"assets/SettingsSection-ChXQRgTG.js",revision:null},{url:"assets/SharePage-BYTB0oVB.js",revision:null},{url:"assets/StoragesSection--6cqWR3_.js",revision:null},{url:"assets/TemplatesSection-BaGRZcGe.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-gEJXWfLC.js",revision:null},{url:"assets/TenantsSection-CrAuQ_yZ.js",revision:null},{url:"assets/ThumbnailsSection-BCyUgDGz.js",revision:null},{url:"assets/TrashSection-CV9sMKK1.js",revision:null},{url:"assets/TypeIcon-OvugfKve.js",revision:null},{url:"assets/UserMenu-BvT-v_kp.js",revision:null},{url:"assets/UsersSection-CbWGUGPD.js",revision:null},{url:"assets/WebhooksSection-C8MrYDUB.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Dd_dWX69.css",revision:null},{url:"assets/index-tTw_ZzQy.js",revision:null},{url:"assets/linkapi-CWAv9oRv.js",revision:null},{url:"assets/problems-CoiNphs_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-DC1BOu2V.js",revision:null}];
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
