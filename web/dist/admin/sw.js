// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"341acded519b"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D6t-O--I.js",revision:null},{url:"assets/AdminPage-Cf9achdZ.js",revision:null},{url:"assets/AdminRows-VwHbfCwe.js",revision:null},{url:"assets/AppearanceSection-BUAlg_kI.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DPtTjaDo.js",revision:null},{url:"assets/DigestsSection-i14HUZOF.js",revision:null},{url:"assets/DropPage-HQjwNhEX.js",revision:null},{url:"assets/DuplicatesSection-CKKqwKHU.js",revision:null},{url:"assets/FieldInput-Di-Sv8b1.js",revision:null},{url:"assets/FilesPage-IziB081T.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-ev8cl6Hp.js",revision:null},{url:"assets/GroupsSection-BqufjJjP.js",revision:null},{url:"assets/LinksSection-DC4iDQvP.js",revision:null},{url:"assets/LoginPage-BYuzdcTY.js",revision:null},{url:"assets/Notice-lIHjXtva.js",revision:null},{url:"assets/OncePassword-Bl3piap8.js",revision:null},{url:"assets/PushSection-CBqPRrrt.js",revision:null},{url:"assets/ReplicationSection-Chnur4Cc.js",revision:null},{url:"assets/RolesSection-0IAG2Wws.js",revision:null},{url:"assets/SearchSection-xPUJXUnt.js",revision:null},{url:"assets/SettingsSection-YgM0raRm.js",revision:null},{url:"assets/SharePage-BAL53dgw.js",revision:null},{url:"assets/StoragesSection-Cpefk8Ps.js",revision:null},{url:"assets/TemplatesSection-B4DPC6RL.js",revision:null},{url:"assets/TenantSection-BFnQNOnH.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-BRBhieNw.js",revision:null},{url:"assets/ThumbnailsSection-BsKPFFgd.js",revision:null},{url:"assets/TrashSection-CDtutkpM.js",revision:null},{url:"assets/TypeIcon-BrdX1wwh.js",revision:null},{url:"assets/UserMenu-BbB1xoS9.js",revision:null},{url:"assets/UsersSection-CA9cfVGo.js",revision:null},{url:"assets/WebhooksSection-DfOdeDXh.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DCiQtK78.js",revision:null},{url:"assets/index-DGFwAi5y.css",revision:null},{url:"assets/linkapi-DJp7UN16.js",revision:null},{url:"assets/problems-CoiNphs_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-j4eI2N01.js",revision:null}];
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
