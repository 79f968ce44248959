// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"5734008ee726"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Cx5vr-SX.js",revision:null},{url:"assets/AdminPage-DLQltfJX.js",revision:null},{url:"assets/AdminRows-CpW1XNGe.js",revision:null},{url:"assets/AppearanceSection-BDupEi85.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BMR9WFcw.js",revision:null},{url:"assets/DigestsSection-dc4XT8OZ.js",revision:null},{url:"assets/DropPage-Bl3rhwcO.js",revision:null},{url:"assets/DuplicatesSection-CV6b8BKf.js",revision:null},{url:"assets/FieldInput-3Vjj75y-.js",revision:null},{url:"assets/FilesPage-CgvTrrgx.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BgtI109J.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-PvN-di7X.js",revision:null},{url:"assets/LinksSection-BwEAS-kr.js",revision:null},{url:"assets/LoginPage-pPlXcSuE.js",revision:null},{url:"assets/Notice-B-00rvbf.js",revision:null},{url:"assets/OncePassword-CSf4m1Uo.js",revision:null},{url:"assets/PushSection-DutU24Dc.js",revision:null},{url:"assets/ReplicationSection-eZQ6SzEi.js",revision:null},{url:"assets/RolesSection-ksg89JXM.js",revision:null},{url:"assets/SearchSection-BisgI4VE.js",revision:null},{url:"assets/SettingsSection-CPrjYXQo.js",revision:null},{url:"assets/SharePage-CvDH4IZg.js",revision:null},{url:"assets/StoragesSection-CBQkr3f-.js",revision:null},{url:"assets/TemplatesSection-BqE8jOGZ.js",revision:null},{url:"assets/TenantSection-C1J_S7jY.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-D2d6mEmR.js",revision:null},{url:"assets/ThumbnailsSection-DQuFlujf.js",revision:null},{url:"assets/TrashSection-6q8RbPIB.js",revision:null},{url:"assets/TypeIcon-DUz26XN1.js",revision:null},{url:"assets/UserMenu-D5hwOE3S.js",revision:null},{url:"assets/UsersSection-ClaCBxTN.js",revision:null},{url:"assets/WebhooksSection-Dx3WRNY_.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-P-LMPIY3.css",revision:null},{url:"assets/index-tkEzXtNV.js",revision:null},{url:"assets/linkapi-CGwsa2W_.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-ClHu15av.js",revision:null}];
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
