// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"dcf868c663ea"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DEOcu2NV.js",revision:null},{url:"assets/AdminPage-CV-BUJ2Q.js",revision:null},{url:"assets/AdminRows-D2-cLlAK.js",revision:null},{url:"assets/AppearanceSection-CEUVeJeC.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BXB-3Scs.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AuditSection-BjKDORzs.js",revision:null},{url:"assets/Dialog-XiVe9L-x.js",revision:null},{url:"assets/DigestsSection-DWlUwfZo.js",revision:null},{url:"assets/DropPage-DU8R-VOl.js",revision:null},{url:"assets/DuplicatesSection-Brskvduq.js",revision:null},{url:"assets/FieldInput-Cxmjs_2t.js",revision:null},{url:"assets/FilesPage-D32260Y-.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CSJ7zy-g.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-moSAmyZF.js",revision:null},{url:"assets/LinksSection-DgfWjDd2.js",revision:null},{url:"assets/LoginPage-BWhQD5af.js",revision:null},{url:"assets/Notice-BfEFCdqH.js",revision:null},{url:"assets/OncePassword-DiiU7oh_.js",revision:null},{url:"assets/PasswordNudge-_7h2Y2QN.js",revision:null},{url:"assets/PushSection-Ckch3bD9.js",revision:null},{url:"assets/ReplicationSection-Kost2Fb8.js",revision:null},{url:"assets/RolesSection-BrHUgzXi.js",revision:null},{url:"assets/SearchSection-K4oyp6Rq.js",revision:null},{url:"assets/SettingsSection-D1ktRAPk.js",revision:null},{url:"assets/SharePage-DCjYsy2E.js",revision:null},{url:"assets/StoragesSection-BmKH7wK4.js",revision:null},{url:"assets/TemplatesSection-BKHxwsDz.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-Q7vRuZUy.js",revision:null},{url:"assets/TenantsSection-B0iUQRhi.js",revision:null},{url:"assets/ThumbnailsSection-BCHy7U37.js",revision:null},{url:"assets/TrashSection-CDKAKTkT.js",revision:null},{url:"assets/TypeIcon-a7Myj7L2.js",revision:null},{url:"assets/UsageSection-CQtg-3wu.js",revision:null},{url:"assets/UsersSection-C9IPPt0w.js",revision:null},{url:"assets/WebhooksSection-CwtXbLvD.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-D-HUpoeW.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Dn-5d4OJ.css",revision:null},{url:"assets/index-HWWUfHmx.js",revision:null},{url:"assets/linkapi-C1E7w7rT.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-Bltd2AXD.js",revision:null}];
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
