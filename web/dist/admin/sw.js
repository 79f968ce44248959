// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"4d67cbc8f494"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Bp3yw-l_.js",revision:null},{url:"assets/AdminPage-D5PRoBnN.js",revision:null},{url:"assets/AdminRows-Dfa09E74.js",revision:null},{url:"assets/AppearanceSection-Xw6BYXA0.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-B7mqs_SR.js",revision:null},{url:"assets/DigestsSection-CKqTlHxF.js",revision:null},{url:"assets/DropPage-DHwtO5gb.js",revision:null},{url:"assets/DuplicatesSection-Bir58vBP.js",revision:null},{url:"assets/FieldInput-CxC4ID3U.js",revision:null},{url:"assets/FilesPage-DQI7Gtkq.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-ClqBr_le.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-D31iXImE.js",revision:null},{url:"assets/LinksSection-Bid6Cbal.js",revision:null},{url:"assets/LoginPage-CQPrdt_L.js",revision:null},{url:"assets/Notice-BXXK2M1v.js",revision:null},{url:"assets/OncePassword-p7nuB5Cd.js",revision:null},{url:"assets/PushSection-BmhUIdlz.js",revision:null},{url:"assets/ReplicationSection-C_OdRJ8e.js",revision:null},{url:"assets/RolesSection-DlL60jav.js",revision:null},{url:"assets/SearchSection-lTnT5WZZ.js",revision:null},{url:"assets/SettingsSection-BOp2EIUH.js",revision:null},{url:"assets/SharePage-D-D8bbOf.js",revision:null},{url:"assets/StoragesSection-CoO9RVFx.js",revision:null},{url:"assets/TemplatesSection-B4w7hDCD.js",revision:null},{url:"assets/TenantSection-CKUIrdvT.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-Dity8BMH.js",revision:null},{url:"assets/ThumbnailsSection-Dcp1hCpB.js",revision:null},{url:"assets/TrashSection-BtwwXsx5.js",revision:null},{url:"assets/TypeIcon-D-aS3NjP.js",revision:null},{url:"assets/UserMenu-CqUz7Hnd.js",revision:null},{url:"assets/UsersSection-kuCG0K7w.js",revision:null},{url:"assets/WebhooksSection-Dxo3nVSW.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-D2gtb_lS.js",revision:null},{url:"assets/index-Dd_dWX69.css",revision:null},{url:"assets/linkapi-C_tFm_Q7.js",revision:null},{url:"assets/problems-CoiNphs_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-D7wP7A9K.js",revision:null}];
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
