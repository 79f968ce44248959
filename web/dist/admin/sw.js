// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"e55756c3fe9c"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DRq_ck8j.js",revision:null},{url:"assets/AdminPage-sqa-EVbH.js",revision:null},{url:"assets/AdminRows-B3SXHrU8.js",revision:null},{url:"assets/AppearanceSection-COIsciso.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-CSt1ehYM.js",revision:null},{url:"assets/AuditSection-D5Kqkcwn.js",revision:null},{url:"assets/Dialog-CEo8H15p.js",revision:null},{url:"assets/DigestsSection-B-uSpEPp.js",revision:null},{url:"assets/DropPage-D-lYCciI.js",revision:null},{url:"assets/DuplicatesSection-DY4MkPoS.js",revision:null},{url:"assets/FieldInput-CKMssfHX.js",revision:null},{url:"assets/FilesPage-D6sTQXqs.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CxicQ5uv.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Dn7kLiBu.js",revision:null},{url:"assets/LinksSection-spXmQiGW.js",revision:null},{url:"assets/LoginPage-DKrKNQ_p.js",revision:null},{url:"assets/Notice-COWcrHVR.js",revision:null},{url:"assets/OncePassword-Bag8kn9s.js",revision:null},{url:"assets/PasswordNudge-Ck340Q_m.js",revision:null},{url:"assets/PushSection-CL-N-9DT.js",revision:null},{url:"assets/ReplicationSection-D6iRkOWu.js",revision:null},{url:"assets/RolesSection-JgqPrkaY.js",revision:null},{url:"assets/SearchSection-CZj0exTq.js",revision:null},{url:"assets/SettingsSection-NDT44dqD.js",revision:null},{url:"assets/SharePage-1CoLf5Rl.js",revision:null},{url:"assets/StoragesSection-AEx17V6d.js",revision:null},{url:"assets/TemplatesSection-CHx3zr9c.js",revision:null},{url:"assets/TenantSection-CNomqrXe.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-D8d7yREU.js",revision:null},{url:"assets/ThumbnailsSection-m34wv3vo.js",revision:null},{url:"assets/TrashSection-CWJ6w2bm.js",revision:null},{url:"assets/TypeIcon-DlSmEisu.js",revision:null},{url:"assets/UsersSection-DGuT2fSI.js",revision:null},{url:"assets/WebhooksSection-_lnMxrJZ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-vmVzjTA2.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-CNUipxhn.js",revision:null},{url:"assets/index-nshu13gH.css",revision:null},{url:"assets/linkapi-B4f5QkaC.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CaoS70Yf.js",revision:null}];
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
