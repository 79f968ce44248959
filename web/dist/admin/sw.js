// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"09c337c44f43"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Cikd2DKS.js",revision:null},{url:"assets/AdminPage-Yc6iXMLS.js",revision:null},{url:"assets/AdminRows-DI28UADX.js",revision:null},{url:"assets/AppearanceSection-BE7OBxI4.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BgVvUYn5.js",revision:null},{url:"assets/DigestsSection-pB8Y6PR1.js",revision:null},{url:"assets/DropPage-DWMaC-Fp.js",revision:null},{url:"assets/DuplicatesSection-tvOYHfay.js",revision:null},{url:"assets/FieldInput-FlGVJQyS.js",revision:null},{url:"assets/FilesPage-BtZOcusR.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-3lYS1fn1.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Cn6IzFFw.js",revision:null},{url:"assets/LinksSection-Bl_AYjWr.js",revision:null},{url:"assets/LoginPage-b5s8p62Q.js",revision:null},{url:"assets/Notice-DBxwPPPm.js",revision:null},{url:"assets/OncePassword-D_yiAFdb.js",revision:null},{url:"assets/PushSection-SIfeQkOa.js",revision:null},{url:"assets/ReplicationSection-DQNc_J1R.js",revision:null},{url:"assets/RolesSection-IlONjCrF.js",revision:null},{url:"assets/SearchSection-uxHOCOdS.js",revision:null},{url:"assets/SettingsSection-CEC6bH3U.js",revision:null},{url:"assets/SharePage-CBq6SnDR.js",revision:null},{url:"assets/StoragesSection-Bdu-DV1Y.js",revision:null},{url:"assets/TemplatesSection-BEXiea6O.js",revision:null},{url:"assets/TenantSection-BiXQRLvQ.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-CrDzcCbU.js",revision:null},{url:"assets/ThumbnailsSection-BYOnGu8g.js",revision:null},{url:"assets/TrashSection-ceD7N3RZ.js",revision:null},{url:"assets/TypeIcon-fgiskegT.js",revision:null},{url:"assets/UserMenu-0VUulpjJ.js",revision:null},{url:"assets/UsersSection-BlTaDjjm.js",revision:null},{url:"assets/WebhooksSection-B88BHVWY.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CFP88PIN.js",revision:null},{url:"assets/index-Dd_dWX69.css",revision:null},{url:"assets/linkapi-DnG87Ihq.js",revision:null},{url:"assets/problems-CoiNphs_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-Bz2rfyo0.js",revision:null}];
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
