// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b747ca17162f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Cexl9YP6.js",revision:null},{url:"assets/AdminPage-BhJ0a3Jx.js",revision:null},{url:"assets/AdminRows-CeSBnbZq.js",revision:null},{url:"assets/AppearanceSection-CrvJMt6i.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-YBTY-Wbp.js",revision:null},{url:"assets/AuditSection-CsK_LFYg.js",revision:null},{url:"assets/Dialog-8SRprWtS.js",revision:null},{url:"assets/DigestsSection-B2doBy6Y.js",revision:null},{url:"assets/DropPage-Bo5D0yHQ.js",revision:null},{url:"assets/DuplicatesSection-CkYUpf32.js",revision:null},{url:"assets/FieldInput-B5ia00d1.js",revision:null},{url:"assets/FilesPage-B5HLQZJ6.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-D0KW4C6O.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BTzDy7Ft.js",revision:null},{url:"assets/LinksSection-DmVZivrZ.js",revision:null},{url:"assets/LoginPage-BRL8PPjY.js",revision:null},{url:"assets/Notice-B0Vn34zS.js",revision:null},{url:"assets/OncePassword-fdXeqogk.js",revision:null},{url:"assets/PushSection-CFZ4qFds.js",revision:null},{url:"assets/ReplicationSection-44MivseC.js",revision:null},{url:"assets/RolesSection-Db5TOYvO.js",revision:null},{url:"assets/SearchSection-vQnZbiDE.js",revision:null},{url:"assets/SettingsSection-Lmlr0ni1.js",revision:null},{url:"assets/SharePage-D6YKW499.js",revision:null},{url:"assets/StoragesSection--hEj8N1a.js",revision:null},{url:"assets/TemplatesSection-wpo8zUlE.js",revision:null},{url:"assets/TenantSection-D-euxUYD.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-DZs5iQxo.js",revision:null},{url:"assets/ThumbnailsSection-K1g_FlfA.js",revision:null},{url:"assets/TrashSection-C1Aco3on.js",revision:null},{url:"assets/TypeIcon-CM30g7nI.js",revision:null},{url:"assets/UserMenu-Dklj2My9.js",revision:null},{url:"assets/UsersSection-Dq-Qnla0.js",revision:null},{url:"assets/WebhooksSection-jiVPXODf.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CAPqm0Ly.js",revision:null},{url:"assets/index-EoiB9wcu.css",revision:null},{url:"assets/linkapi-B7o7zDJ8.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-Dyz1Mbz0.js",revision:null}];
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
