// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"5d03dd73fbd3"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DUtzdPPK.js",revision:null},{url:"assets/AdminPage-CqpiHwkZ.js",revision:null},{url:"assets/AdminRows-DYOYCvZ6.js",revision:null},{url:"assets/AppearanceSection-TeClQ4wa.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-CDHLVXeF.js",revision:null},{url:"assets/AuditSection-_sD_sHVh.js",revision:null},{url:"assets/Dialog-Do-PCpS4.js",revision:null},{url:"assets/DigestsSection-_Iae2Xfo.js",revision:null},{url:"assets/DropPage-BH2Wc2pM.js",revision:null},{url:"assets/DuplicatesSection-DHHn-cpD.js",revision:null},{url:"assets/FieldInput-D-Bu3DXg.js",revision:null},{url:"assets/FilesPage-Cnf2_azg.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BRE7UGTX.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-C2kXWN1y.js",revision:null},{url:"assets/LinksSection-D0h8O13a.js",revision:null},{url:"assets/LoginPage-v7YEjJ2r.js",revision:null},{url:"assets/Notice-BqZmK8Xf.js",revision:null},{url:"assets/OncePassword-Bus3erqP.js",revision:null},{url:"assets/PushSection-DFmFhVNx.js",revision:null},{url:"assets/ReplicationSection-eMTRQ5U5.js",revision:null},{url:"assets/RolesSection-CgcK8_YB.js",revision:null},{url:"assets/SearchSection-B08qVP07.js",revision:null},{url:"assets/SettingsSection-dqkCuxbY.js",revision:null},{url:"assets/SharePage-C7uPbDkO.js",revision:null},{url:"assets/StoragesSection-sMb3aqNg.js",revision:null},{url:"assets/TemplatesSection-DeG9FR1v.js",revision:null},{url:"assets/TenantSection-D-x-mHYl.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-7h3dgY7H.js",revision:null},{url:"assets/ThumbnailsSection-DDk5b4Fh.js",revision:null},{url:"assets/TrashSection-BgmdXPMh.js",revision:null},{url:"assets/TypeIcon-BsVYM0_F.js",revision:null},{url:"assets/UserMenu-Bs3HR4YL.js",revision:null},{url:"assets/UsersSection-DtLnDpg2.js",revision:null},{url:"assets/WebhooksSection-BfltgLwY.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Cdca1uKO.css",revision:null},{url:"assets/index-ComJjx6w.js",revision:null},{url:"assets/linkapi-COeHVJIs.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BlRQXta2.js",revision:null}];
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
