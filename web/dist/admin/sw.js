// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"d9964c5a9906"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DDJKVx-2.js",revision:null},{url:"assets/AdminPage-nfT57nuH.js",revision:null},{url:"assets/AdminRows-E7PYtCkM.js",revision:null},{url:"assets/AppearanceSection-BrpLLyzp.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-DBP2x6Yg.js",revision:null},{url:"assets/AuditSection-LKKHgyUF.js",revision:null},{url:"assets/Dialog-DAx9eZP3.js",revision:null},{url:"assets/DigestsSection-ivOekyy8.js",revision:null},{url:"assets/DropPage-MD2WkKL0.js",revision:null},{url:"assets/DuplicatesSection-D65LMT1f.js",revision:null},{url:"assets/FieldInput-CDu-_ikO.js",revision:null},{url:"assets/FilesPage-DDbGfy6m.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Dhv4CDnq.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-2Z-3cKtL.js",revision:null},{url:"assets/LinksSection-DEiGd5Bt.js",revision:null},{url:"assets/LoginPage-DCZanCol.js",revision:null},{url:"assets/Notice-B_tFOHZX.js",revision:null},{url:"assets/OncePassword-D8Gdgcjx.js",revision:null},{url:"assets/PasswordNudge-BEbVv7nc.js",revision:null},{url:"assets/PushSection-CpcRWtTl.js",revision:null},{url:"assets/ReplicationSection-Bv3g21iv.js",revision:null},{url:"assets/RolesSection-dSgHHyMi.js",revision:null},{url:"assets/SearchSection-BEwYRmXt.js",revision:null},{url:"assets/SettingsSection-CaHf3y0T.js",revision:null},{url:"assets/SharePage-CWqf_EAP.js",revision:null},{url:"assets/StoragesSection-DF-HJH4z.js",revision:null},{url:"assets/TemplatesSection-CgEvJt8e.js",revision:null},{url:"assets/TenantSection-B9dfFvUP.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-EWPC6IFt.js",revision:null},{url:"assets/ThumbnailsSection-CeNW6_QO.js",revision:null},{url:"assets/TrashSection-B8Qcwgre.js",revision:null},{url:"assets/TypeIcon-B1tc6mNd.js",revision:null},{url:"assets/UsersSection-C1tvtm50.js",revision:null},{url:"assets/WebhooksSection-OVS4GwJa.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BXC8Srif.js",revision:null},{url:"assets/index-q-XBzvbH.css",revision:null},{url:"assets/linkapi-C08UJMqj.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CAQcnrF4.js",revision:null}];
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
