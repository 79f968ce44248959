// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"33938770fe76"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DZJ8pOha.js",revision:null},{url:"assets/AdminPage-DMNPjp7u.js",revision:null},{url:"assets/AdminRows-DTT3R8Fw.js",revision:null},{url:"assets/AppearanceSection-C6eSQbQN.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BzQJ-sxv.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/Dialog-C0rHA19f.js",revision:null},{url:"assets/DigestsSection-CjXanGp1.js",revision:null},{url:"assets/DropPage-DCvT26eq.js",revision:null},{url:"assets/DuplicatesSection-CmRBxHA9.js",revision:null},{url:"assets/FieldInput-C6gGhkUI.js",revision:null},{url:"assets/FilesPage-AWLvuxI0.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-gv3DJ7G6.js",revision:null},{url:"assets/GroupsSection-rwjH35Bn.js",revision:null},{url:"assets/LinksSection-BFD2tNmz.js",revision:null},{url:"assets/LoginPage-BRU2SBYk.js",revision:null},{url:"assets/Notice-CCtEVFlv.js",revision:null},{url:"assets/OncePassword-Be3dpUSl.js",revision:null},{url:"assets/PushSection-DwRzK3B4.js",revision:null},{url:"assets/ReplicationSection-CvNRd2DV.js",revision:null},{url:"assets/RolesSection-fAXHmxFD.js",revision:null},{url:"assets/SearchSection-apw6kLn1.js",revision:null},{url:"assets/SettingsSection-Dngd62Qu.js",revision:null},{url:"assets/SharePage-C_qNP2ia.js",revision:null},{url:"assets/StoragesSection-ONNDyJKm.js",revision:null},{url:"assets/TemplatesSection-Be2iv5bp.js",revision:null},{url:"assets/TenantSection-C49ksWGA.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-Bq6PumxY.js",revision:null},{url:"assets/ThumbnailsSection-C_90An5T.js",revision:null},{url:"assets/TrashSection-DcO9U_5d.js",revision:null},{url:"assets/TypeIcon-DZ1L5zzS.js",revision:null},{url:"assets/UserMenu-BtPD2fRv.js",revision:null},{url:"assets/UsersSection-CaBoadIR.js",revision:null},{url:"assets/WebhooksSection-D5HO1uTV.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BlUoFgc5.css",revision:null},{url:"assets/index-CkMR0JZ5.js",revision:null},{url:"assets/linkapi-caBQZw5M.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-DiOO1-R5.js",revision:null}];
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
