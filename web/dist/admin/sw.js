// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"4272de88bdea"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D8Vf_rAx.js",revision:null},{url:"assets/AdminPage-CS4-KOdP.js",revision:null},{url:"assets/AdminRows-CseTi2KK.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-pKPn8Hng.js",revision:null},{url:"assets/AppsSection-BOnbGuEa.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/Dialog-DtDloS_A.js",revision:null},{url:"assets/DigestsSection-OjhqLHfw.js",revision:null},{url:"assets/DropPage-BmmIj_1s.js",revision:null},{url:"assets/DuplicatesSection-DO7oJnbD.js",revision:null},{url:"assets/FieldInput-B_j8bTyE.js",revision:null},{url:"assets/FilesPage-CAPC1sTr.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-DCGw-W07.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Bu5pwFDs.js",revision:null},{url:"assets/LinksSection-DH5dbpNG.js",revision:null},{url:"assets/LoginPage-CnrnpM1Q.js",revision:null},{url:"assets/Notice-Cs4uxUbz.js",revision:null},{url:"assets/OncePassword-CSFfoqN2.js",revision:null},{url:"assets/PushSection-CZKgHVlc.js",revision:null},{url:"assets/ReplicationSection-aiB8Exbp.js",revision:null},{url:"assets/RolesSection--AnJfDDc.js",revision:null},{url:"assets/SearchSection-DeH0NrVv.js",revision:null},{url:"assets/SettingsSection-DNWiaeST.js",revision:null},{url:"assets/SharePage-BKtxbjvp.js",revision:null},{url:"assets/StoragesSection-CQX2xGxA.js",revision:null},{url:"assets/TemplatesSection-DQTpVWxh.js",revision:null},{url:"assets/TenantSection-DNlT0pTZ.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-0cDl1cYy.js",revision:null},{url:"assets/ThumbnailsSection-CqXvmHZh.js",revision:null},{url:"assets/TrashSection-LTZvlogh.js",revision:null},{url:"assets/TypeIcon-CdYletDX.js",revision:null},{url:"assets/UserMenu-CmXoxBYn.js",revision:null},{url:"assets/UsersSection-DwAr7PKd.js",revision:null},{url:"assets/WebhooksSection-Eoae_UCu.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-ChRRqEec.js",revision:null},{url:"assets/index-P-LMPIY3.css",revision:null},{url:"assets/linkapi-C84DVKXR.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-ByrQ2c06.js",revision:null}];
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
