// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"7374f3daf968"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-ByRaF0TE.js",revision:null},{url:"assets/AdminPage-IREqfG52.js",revision:null},{url:"assets/AdminRows-D0WfsaU3.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-z9pQow_d.js",revision:null},{url:"assets/Dialog-C4PRr7GI.js",revision:null},{url:"assets/DigestsSection-OU8DfJpo.js",revision:null},{url:"assets/DropPage-jzPpxzjr.js",revision:null},{url:"assets/DuplicatesSection-RzyKh9r8.js",revision:null},{url:"assets/FieldInput-C2enFuqA.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-lN3oWbRO.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-tvadMapN.js",revision:null},{url:"assets/GroupsSection-CqRuK48T.js",revision:null},{url:"assets/LinksSection-B8cstLSL.js",revision:null},{url:"assets/LoginPage-GlaizkZu.js",revision:null},{url:"assets/Notice-CG_pOBVW.js",revision:null},{url:"assets/OncePassword-PELat4RC.js",revision:null},{url:"assets/PushSection-BTB7TBqS.js",revision:null},{url:"assets/ReplicationSection-Cfrlh4eb.js",revision:null},{url:"assets/RolesSection-DEqjjU7L.js",revision:null},{url:"assets/SearchSection-Cxo5myGf.js",revision:null},{url:"assets/SettingsSection-CwDVCMNA.js",revision:null},{url:"assets/SharePage-DjAouKxi.js",revision:null},{url:"assets/StoragesSection-Bl4q3d5P.js",revision:null},{url:"assets/TemplatesSection-CA4la-ks.js",revision:null},{url:"assets/TenantSection-C_7fMule.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-CVt8IZ3f.js",revision:null},{url:"assets/ThumbnailsSection-LXKv3HR-.js",revision:null},{url:"assets/TrashSection-BmxxRdzo.js",revision:null},{url:"assets/TypeIcon-CCLQTAER.js",revision:null},{url:"assets/UserMenu-BeOqryhd.js",revision:null},{url:"assets/UsersSection-vIYoKwS-.js",revision:null},{url:"assets/WebhooksSection-C9CvWb0O.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CaCxLOZi.js",revision:null},{url:"assets/index-Qg4SPo_5.css",revision:null},{url:"assets/linkapi-Cl6GzHGp.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-Z1hWqlGl.js",revision:null}];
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
