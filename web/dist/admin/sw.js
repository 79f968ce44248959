// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"46eac8bc6c78"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-4MABpyN4.js",revision:null},{url:"assets/AdminPage-C90LJ70T.js",revision:null},{url:"assets/AdminRows-BxBoJ5_m.js",revision:null},{url:"assets/AppearanceSection-DgKWK8WH.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CcmdeIbT.js",revision:null},{url:"assets/DigestsSection-CMdNQf9w.js",revision:null},{url:"assets/DropPage-C-dFOdyH.js",revision:null},{url:"assets/DuplicatesSection-C4PNiziK.js",revision:null},{url:"assets/FieldInput-Bw5acxd5.js",revision:null},{url:"assets/FilesPage-6d_RjIrt.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-WM5vRoFU.js",revision:null},{url:"assets/GroupsSection-cYHLijKC.js",revision:null},{url:"assets/LinksSection-B_nr90G_.js",revision:null},{url:"assets/LoginPage-7v4qUOVg.js",revision:null},{url:"assets/Notice-DP406hAi.js",revision:null},{url:"assets/OncePassword-Dn8V5yTl.js",revision:null},{url:"assets/PushSection-BxVDrd1Q.js",revision:null},{url:"assets/ReplicationSection-CuPlvodq.js",revision:null},{url:"assets/RolesSection-CCqsPEPs.js",revision:null},{url:"assets/SearchSection-Dkg86tT2.js",revision:null},{url:"assets/SettingsSection-nMdx6gOk.js",revision:null},{url:"assets/SharePage-DsAe7wwr.js",revision:null},{url:"assets/StoragesSection-CYZvnvMs.js",revision:null},{url:"assets/TemplatesSection-BgsbwSGu.js",revision:null},{url:"assets/TenantSection-DeeGDcyg.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-DbEO5tc6.js",revision:null},{url:"assets/ThumbnailsSection-Q_aLJ8Zq.js",revision:null},{url:"assets/TrashSection-CcpB-TyE.js",revision:null},{url:"assets/TypeIcon-DtnwyMnc.js",revision:null},{url:"assets/UserMenu-DeP-jIjc.js",revision:null},{url:"assets/UsersSection-DET4DKYG.js",revision:null},{url:"assets/WebhooksSection-S5S2WYVX.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Cgo7slT9.css",revision:null},{url:"assets/index-DfmeJ03C.js",revision:null},{url:"assets/linkapi-B0x7ad9t.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-D3MpEkRK.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-BB7JOWAo.js",revision:null}];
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
