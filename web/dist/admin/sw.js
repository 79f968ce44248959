// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0d55288924d3"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-rAu7vAuo.js",revision:null},{url:"assets/AdminPage-B_UFXcBL.js",revision:null},{url:"assets/AdminRows-C2fmufcY.js",revision:null},{url:"assets/AppearanceSection-D_ZMJhhx.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BGb8u36a.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AuditSection-Xd3O_J4D.js",revision:null},{url:"assets/Dialog-B-hqoKJa.js",revision:null},{url:"assets/DigestsSection-BLfnNxxk.js",revision:null},{url:"assets/DropPage-DyZUvXV8.js",revision:null},{url:"assets/DuplicatesSection-DoMgUU6P.js",revision:null},{url:"assets/FieldInput-ZrYeKK72.js",revision:null},{url:"assets/FilesPage-Crg6pSCz.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Ciqadvrb.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BBBJq_z-.js",revision:null},{url:"assets/LinksSection-CCnuEV_B.js",revision:null},{url:"assets/LoginPage-CPHPVw3h.js",revision:null},{url:"assets/Notice-Ckb99aFF.js",revision:null},{url:"assets/OncePassword-CBUjZS8q.js",revision:null},{url:"assets/PushSection-DzaNWfCY.js",revision:null},{url:"assets/ReplicationSection-CaTcSeIH.js",revision:null},{url:"assets/RolesSection-BlDFZmQb.js",revision:null},{url:"assets/SearchSection-DGJGXogm.js",revision:null},{url:"assets/SettingsSection-Dh4CseG1.js",revision:null},{url:"assets/SharePage-BjXnlbY8.js",revision:null},{url:"assets/StoragesSection-B12CJK3l.js",revision:null},{url:"assets/TemplatesSection-Bz-YnsbP.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-EIN5Q0AQ.js",revision:null},{url:"assets/TenantsSection-BabDtIF8.js",revision:null},{url:"assets/ThumbnailsSection-ClpX2mah.js",revision:null},{url:"assets/TrashSection-B7BxW4dF.js",revision:null},{url:"assets/TypeIcon-jIo7fG4w.js",revision:null},{url:"assets/UserMenu-Dh9pWxfB.js",revision:null},{url:"assets/UsersSection-CFKb6P9a.js",revision:null},{url:"assets/WebhooksSection-5XNdLQ8d.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Cdca1uKO.css",revision:null},{url:"assets/index-Cx0bNEQJ.js",revision:null},{url:"assets/linkapi-oTxK2RTu.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BCSPTGOf.js",revision:null}];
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
