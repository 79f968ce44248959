// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"fddd2aa984f3"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BdCQipTF.js",revision:null},{url:"assets/AdminPage-BszECvc3.js",revision:null},{url:"assets/AppearanceSection-DSOCGIEK.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-0q9ghMcp.js",revision:null},{url:"assets/DigestsSection-C21EB4Oj.js",revision:null},{url:"assets/DropPage-DCKseNpd.js",revision:null},{url:"assets/DuplicatesSection-CT6V4NUF.js",revision:null},{url:"assets/FieldInput-BeVSvYfe.js",revision:null},{url:"assets/FilesPage-3Oi7zhjX.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BSBTFwZc.js",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GroupsSection-C5h6spzc.js",revision:null},{url:"assets/LinksSection-CxkPmvs_.js",revision:null},{url:"assets/LoginPage-BybWLGo4.js",revision:null},{url:"assets/Notice-BX2wG0t_.js",revision:null},{url:"assets/OncePassword-CU3yGqtY.js",revision:null},{url:"assets/PushSection-pCSOgdaA.js",revision:null},{url:"assets/ReplicationSection-dxMIGwqk.js",revision:null},{url:"assets/RolesSection-CouUqeBJ.js",revision:null},{url:"assets/SearchSection-B9sZYES8.js",revision:null},{url:"assets/SettingsSection-Bx507SGC.js",revision:null},{url:"assets/SharePage-D47MZ1BR.js",revision:null},{url:"assets/StoragesSection-NhsHNUwP.js",revision:null},{url:"assets/TemplatesSection-IO___IFN.js",revision:null},{url:"assets/TenantSection-9Np6iSNZ.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantsSection-DnhnXwMP.js",revision:null},{url:"assets/ThumbnailsSection-CKDbo47k.js",revision:null},{url:"assets/TrashSection-zbGJvf6E.js",revision:null},{url:"assets/TypeIcon-DMdiEzUd.js",revision:null},{url:"assets/UserMenu-DDlHY-ph.js",revision:null},{url:"assets/UsersSection-yPIDOZAa.js",revision:null},{url:"assets/WebhooksSection-B_awRNSQ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-FQuZVpSJ.css",revision:null},{url:"assets/index-O2cVJU25.js",revision:null},{url:"assets/linkapi-ClQkHTm0.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-D8x4bdeA.js",revision:null}];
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
