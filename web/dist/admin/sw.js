// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"eefe7074cc64"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D-YywOCH.js",revision:null},{url:"assets/AdminPage-sfBZL8FE.js",revision:null},{url:"assets/AdminRows-C5UjWOBj.js",revision:null},{url:"assets/AppearanceSection-CFpZGFyc.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-CRB9ctYj.js",revision:null},{url:"assets/AuditSection-CwAdRjDL.js",revision:null},{url:"assets/Dialog-Cfxlncf9.js",revision:null},{url:"assets/DigestsSection-CvqkKlrZ.js",revision:null},{url:"assets/DropPage-B98DDIXH.js",revision:null},{url:"assets/DuplicatesSection-CvhOIyAO.js",revision:null},{url:"assets/FieldInput-BQadJX79.js",revision:null},{url:"assets/FilesPage-CaL7ICa9.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-DG7gv-F6.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-bpRbPU5_.js",revision:null},{url:"assets/LinksSection-Dh7Tl4Ed.js",revision:null},{url:"assets/LoginPage-CCcfTu4k.js",revision:null},{url:"assets/Notice-CYEEB-WJ.js",revision:null},{url:"assets/OncePassword-B12gYvbj.js",revision:null},{url:"assets/PasswordNudge-Bwe556uc.js",revision:null},{url:"assets/PushSection-CRjQeQMo.js",revision:null},{url:"assets/ReplicationSection-wggluaTU.js",revision:null},{url:"assets/RolesSection-DzGysTYl.js",revision:null},{url:"assets/SearchSection-B3is7nTU.js",revision:null},{url:"assets/SettingsSection-n5WJleA1.js",revision:null},{url:"assets/SharePage-J0sukBmB.js",revision:null},{url:"assets/StoragesSection-C5Vh5OSH.js",revision:null},{url:"assets/TemplatesSection-CmKJoTj0.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-qRTvGaKR.js",revision:null},{url:"assets/TenantsSection-Bvlx0VQN.js",revision:null},{url:"assets/ThumbnailsSection-ET4Ger-W.js",revision:null},{url:"assets/TrashSection-1A7K5bte.js",revision:null},{url:"assets/TypeIcon-CQJ076mK.js",revision:null},{url:"assets/UsersSection-DMR9WDtD.js",revision:null},{url:"assets/WebhooksSection-BUaFt43k.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-4Bw-M5dS.css",revision:null},{url:"assets/index-BbfBEEuY.js",revision:null},{url:"assets/linkapi-BMNdmYq_.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CWXUHgxk.js",revision:null}];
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
