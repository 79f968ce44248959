// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"8099c770246c"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-hORXsVJ0.js",revision:null},{url:"assets/AdminPage-DePwGX25.js",revision:null},{url:"assets/AppearanceSection-C2_Fvq_f.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BkDIve_6.js",revision:null},{url:"assets/DigestsSection-B64O7H76.js",revision:null},{url:"assets/DropPage-DZP06wjv.js",revision:null},{url:"assets/DuplicatesSection-E8qRjlWe.js",revision:null},{url:"assets/FieldInput-C2jHQjki.js",revision:null},{url:"assets/FilesPage-BGHPaLrM.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-1seAeF_t.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-BYeiuzi2.js",revision:null},{url:"assets/LinksSection-CmJeca2a.js",revision:null},{url:"assets/LoginPage-CvV5MUnq.js",revision:null},{url:"assets/Notice-D06nweKJ.js",revision:null},{url:"assets/OncePassword-BuuNHEvm.js",revision:null},{url:"assets/PushSection-HyHd40jp.js",revision:null},{url:"assets/ReplicationSection-BOVf8G4P.js",revision:null},{url:"assets/RolesSection-WDjbkP1U.js",revision:null},{url:"assets/SearchSection-DJkJhrIg.js",revision:null},{url:"assets/SettingsSection-BWBBEsw_.js",revision:null},{url:"assets/SharePage-B8L46MpZ.js",revision:null},{url:"assets/StoragesSection-CmH0HpYe.js",revision:null},{url:"assets/TemplatesSection-BqMUYoXM.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-DPvi6NFE.js",revision:null},{url:"assets/TenantsSection-BVgn4HmY.js",revision:null},{url:"assets/ThumbnailsSection-d7T7X360.js",revision:null},{url:"assets/TrashSection-gzp7Q5OB.js",revision:null},{url:"assets/TypeIcon-C9GyEjxV.js",revision:null},{url:"assets/UserMenu-zOvcBAld.js",revision:null},{url:"assets/UsersSection-B5cT8hZD.js",revision:null},{url:"assets/WebhooksSection-Dujpw3rJ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CYSCFhP3.css",revision:null},{url:"assets/index-x_JoAfK4.js",revision:null},{url:"assets/linkapi-Cpcy1ySY.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-D6OQHgdj.js",revision:null}];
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
