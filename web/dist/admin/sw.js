// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"001af23e3eef"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DCP53xBq.js",revision:null},{url:"assets/AdminPage-NnDlxlQJ.js",revision:null},{url:"assets/AdminRows-BsGicQQ4.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-nsxm8klt.js",revision:null},{url:"assets/Dialog-D-NNhpRs.js",revision:null},{url:"assets/DigestsSection-CLAB2GVf.js",revision:null},{url:"assets/DropPage-BIBhEpuX.js",revision:null},{url:"assets/DuplicatesSection-KtPlsjtg.js",revision:null},{url:"assets/FieldInput-CgivYOWp.js",revision:null},{url:"assets/FilesPage-BqEYpmEC.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-4NY74XZM.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DR-wuNMp.js",revision:null},{url:"assets/LinksSection-CtdfclFR.js",revision:null},{url:"assets/LoginPage-B15spHfr.js",revision:null},{url:"assets/Notice-Bps-4-DS.js",revision:null},{url:"assets/OncePassword-DViXR3KA.js",revision:null},{url:"assets/PushSection-BmOuGOds.js",revision:null},{url:"assets/ReplicationSection-Dg19Pdwh.js",revision:null},{url:"assets/RolesSection-Z3PEebJN.js",revision:null},{url:"assets/SearchSection-BrpxHcnI.js",revision:null},{url:"assets/SettingsSection-BUEBkDUu.js",revision:null},{url:"assets/SharePage-Dt_k6Hr5.js",revision:null},{url:"assets/StoragesSection-cvtfykEy.js",revision:null},{url:"assets/TemplatesSection-DO2zI80i.js",revision:null},{url:"assets/TenantSection-BufxKZ0W.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-DJaoTZxj.js",revision:null},{url:"assets/ThumbnailsSection-BI3x4AAE.js",revision:null},{url:"assets/TrashSection-BJjJNnj5.js",revision:null},{url:"assets/TypeIcon-DHqTpYk8.js",revision:null},{url:"assets/UserMenu-BvfIiMXa.js",revision:null},{url:"assets/UsersSection-COhtDQpz.js",revision:null},{url:"assets/WebhooksSection-CDX9aOyA.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CTHGRwaK.css",revision:null},{url:"assets/index-DJ0W7z3v.js",revision:null},{url:"assets/linkapi-D1_eG87G.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-BwnNoBqR.js",revision:null}];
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
