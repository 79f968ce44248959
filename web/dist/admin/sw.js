// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"f2b6b7d9c1dc"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CGb2hwm3.js",revision:null},{url:"assets/AdminPage-Bi9ThUfr.js",revision:null},{url:"assets/AdminRows-B7fouY_p.js",revision:null},{url:"assets/AppearanceSection-RJZU1NsP.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0owT3T4.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AuditSection-C_FLuTRn.js",revision:null},{url:"assets/Dialog-BP_dQrTv.js",revision:null},{url:"assets/DigestsSection-P9HrmcO7.js",revision:null},{url:"assets/DropPage-CXSOL5_Z.js",revision:null},{url:"assets/DuplicatesSection-CLu4zjSh.js",revision:null},{url:"assets/FieldInput-B1nWyynL.js",revision:null},{url:"assets/FilesPage-D452ytHo.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BAGGpOWd.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Z6LdZtVt.js",revision:null},{url:"assets/LinksSection-BDtt7Bv_.js",revision:null},{url:"assets/LoginPage-rtJOzgRD.js",revision:null},{url:"assets/Notice-DL2sTLBK.js",revision:null},{url:"assets/OncePassword-DMWuXpJ6.js",revision:null},{url:"assets/PasswordNudge-xZQOxqo2.js",revision:null},{url:"assets/PushSection-gQq2NJh5.js",revision:null},{url:"assets/ReplicationSection-BeJcPpip.js",revision:null},{url:"assets/RolesSection-IbnJMU4j.js",revision:null},{url:"assets/SearchSection-DJYxhNsq.js",revision:null},{url:"assets/SettingsSection-CvaeuPYJ.js",revision:null},{url:"assets/SharePage-Bjl4kgmb.js",revision:null},{url:"assets/StoragesSection-S03ZAq7v.js",revision:null},{url:"assets/TemplatesSection-C78FLz89.js",revision:null},{url:"assets/TenantSection-BVy1YKsM.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-C4nFALhS.js",revision:null},{url:"assets/ThumbnailsSection-CON2t8Qw.js",revision:null},{url:"assets/TrashSection-CNmpGXf0.js",revision:null},{url:"assets/TypeIcon-BFq-iG0l.js",revision:null},{url:"assets/UsersSection-PE6LfP3d.js",revision:null},{url:"assets/WebhooksSection-jcit48g8.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DE1lhv9-.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DdtWQ5GH.js",revision:null},{url:"assets/index-q-XBzvbH.css",revision:null},{url:"assets/linkapi-zBIUfEWK.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CDrt63Dp.js",revision:null}];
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
