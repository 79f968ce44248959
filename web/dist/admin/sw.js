// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"811f333a3b64"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D8kgRXtl.js",revision:null},{url:"assets/AdminPage-CuWU-zOd.js",revision:null},{url:"assets/AdminRows-CS8WN3dj.js",revision:null},{url:"assets/AppearanceSection-CRVu603V.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BG5DmmOq.js",revision:null},{url:"assets/DigestsSection-zW-o1wiU.js",revision:null},{url:"assets/DropPage-bQEnEXO2.js",revision:null},{url:"assets/DuplicatesSection-8dmxtMBP.js",revision:null},{url:"assets/FieldInput-BjLOZrNC.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-debFMNhr.js",revision:null},{url:"assets/GrantsSection-C8B7IrRh.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Do7TRbHN.js",revision:null},{url:"assets/LinksSection-DEEZ5Vnf.js",revision:null},{url:"assets/LoginPage-DUVDdnZ7.js",revision:null},{url:"assets/Notice-DcfN1ZVX.js",revision:null},{url:"assets/OncePassword-wPPwAII7.js",revision:null},{url:"assets/PushSection-Bdr9Ehty.js",revision:null},{url:"assets/ReplicationSection-DCLAXivZ.js",revision:null},{url:"assets/RolesSection-B8Di8zLz.js",revision:null},{url:"assets/SearchSection-CbqnE6pg.js",revision:null},{url:"assets/SettingsSection-D7WI02By.js",revision:null},{url:"assets/SharePage-DFq4MQeq.js",revision:null},{url:"assets/StoragesSection-BZT2eVlG.js",revision:null},{url:"assets/TemplatesSection-KQ6ilbwq.js",revision:null},{url:"assets/TenantSection-CRcZjlJO.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-DI-ZCZAG.js",revision:null},{url:"assets/ThumbnailsSection-9amfWDcR.js",revision:null},{url:"assets/TrashSection-DkDDNDgd.js",revision:null},{url:"assets/TypeIcon-CtaPypmH.js",revision:null},{url:"assets/UserMenu-DJG1Kz1B.js",revision:null},{url:"assets/UsersSection-BUnnqpEW.js",revision:null},{url:"assets/WebhooksSection-DVnpasKi.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-3G9WZ_-N.js",revision:null},{url:"assets/index-CuJo3e4K.css",revision:null},{url:"assets/linkapi-BHV4iAtG.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-IlVB3jkS.js",revision:null}];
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
