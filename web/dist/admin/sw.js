// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"295a683ca97f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DxhGR8ci.js",revision:null},{url:"assets/AdminPage-BOpfTqkM.js",revision:null},{url:"assets/AdminRows-w_Qn9SeJ.js",revision:null},{url:"assets/AppearanceSection-BfqAu7UN.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DhxjB8yB.js",revision:null},{url:"assets/DigestsSection-XHTw0fI7.js",revision:null},{url:"assets/DropPage-D_AsyAqr.js",revision:null},{url:"assets/DuplicatesSection-vaumuDQs.js",revision:null},{url:"assets/FieldInput-CotepT5Q.js",revision:null},{url:"assets/FilesPage-C7UYccfm.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BsSVTrwA.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DvjDUryi.js",revision:null},{url:"assets/LinksSection-Divtfy2c.js",revision:null},{url:"assets/LoginPage-CHYMUqUu.js",revision:null},{url:"assets/Notice-WK0HcolM.js",revision:null},{url:"assets/OncePassword-Do8S1m5j.js",revision:null},{url:"assets/PushSection-Os3B7qi0.js",revision:null},{url:"assets/ReplicationSection-Dy3Ko3Ny.js",revision:null},{url:"assets/RolesSection-Dds7Q3y-.js",revision:null},{url:"assets/SearchSection-CniGE7qr.js",revision:null},{url:"assets/SettingsSection-BGa6ZRlp.js",revision:null},{url:"assets/SharePage-BHJnUlk7.js",revision:null},{url:"assets/StoragesSection-XCRK0ujy.js",revision:null},{url:"assets/TemplatesSection-DtisvcpS.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-IXNUL0zm.js",revision:null},{url:"assets/TenantsSection-DWfJPp6J.js",revision:null},{url:"assets/ThumbnailsSection-wjrlXFGN.js",revision:null},{url:"assets/TrashSection-SHygmocR.js",revision:null},{url:"assets/TypeIcon-U1SUif2A.js",revision:null},{url:"assets/UserMenu-CRFByzXj.js",revision:null},{url:"assets/UsersSection-CERXoV8w.js",revision:null},{url:"assets/WebhooksSection-CQh8phmE.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DGFwAi5y.css",revision:null},{url:"assets/index-x7k_ub0W.js",revision:null},{url:"assets/linkapi-DS3PSMrG.js",revision:null},{url:"assets/problems-DAjCf-_C.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-n_vnGbC2.js",revision:null},{url:"assets/transport-CyFOvrL3.js",revision:null}];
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
