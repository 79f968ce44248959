// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3dd1cb4e9012"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BPE6KP2n.js",revision:null},{url:"assets/AdminPage-CUx6vK7Z.js",revision:null},{url:"assets/AppearanceSection-PrpXqn7c.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CApXiHGG.js",revision:null},{url:"assets/DigestsSection-Djj-NFES.js",revision:null},{url:"assets/DropPage-CtMXjPu1.js",revision:null},{url:"assets/DuplicatesSection-BFMNj3M7.js",revision:null},{url:"assets/FieldInput-DwjeUkpg.js",revision:null},{url:"assets/FilesPage-BUwLwHld.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BeYfFW-D.js",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GroupsSection-BoPeMNDj.js",revision:null},{url:"assets/LinksSection-F0hmOazA.js",revision:null},{url:"assets/LoginPage-CS8WIR0z.js",revision:null},{url:"assets/Notice-B-dg5jhB.js",revision:null},{url:"assets/OncePassword-CAmx8HFp.js",revision:null},{url:"assets/PushSection-BEBHPhwI.js",revision:null},{url:"assets/ReplicationSection-BJlg7UBJ.js",revision:null},{url:"assets/RolesSection-DjUDI0zA.js",revision:null},{url:"assets/SearchSection-iJkofYbD.js",revision:null},{url:"assets/SettingsSection-B23ZKsdC.js",revision:null},{url:"assets/SharePage-pbcCptcQ.js",revision:null},{url:"assets/StoragesSection-DC1L5w76.js",revision:null},{url:"assets/TemplatesSection-BbLpulNC.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-Cw01ul6y.js",revision:null},{url:"assets/TenantsSection-BVLhsvR1.js",revision:null},{url:"assets/ThumbnailsSection-CCzMpM2N.js",revision:null},{url:"assets/TrashSection-D5Bui1Hl.js",revision:null},{url:"assets/TypeIcon-DeHq6Kly.js",revision:null},{url:"assets/UserMenu-CbRb3GOt.js",revision:null},{url:"assets/UsersSection-BFOrJhMT.js",revision:null},{url:"assets/WebhooksSection-_D7v2EjO.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BNIk1Mt0.js",revision:null},{url:"assets/index-CYSCFhP3.css",revision:null},{url:"assets/linkapi-CvSNOd2O.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-BVv4BQdU.js",revision:null}];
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
