// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3aa4eb665c7c"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BQYfYIRy.js",revision:null},{url:"assets/AdminPage-BtS9rJKc.js",revision:null},{url:"assets/AdminRows-BCyaS7TJ.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-swWY3zNk.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-DEq966LK.js",revision:null},{url:"assets/AuditSection-C57Ix9JW.js",revision:null},{url:"assets/Dialog-HhpolyLh.js",revision:null},{url:"assets/DigestsSection-C2GaipyC.js",revision:null},{url:"assets/DropPage-CRSH0sHF.js",revision:null},{url:"assets/DuplicatesSection-DXSlY8zk.js",revision:null},{url:"assets/EncryptionSection-BWvtEZPy.js",revision:null},{url:"assets/FieldInput-D39xTZHs.js",revision:null},{url:"assets/FilesPage-CCa_9J66.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Bll4TXB9.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-B8hGaAcm.js",revision:null},{url:"assets/LinksSection-6WcphMOo.js",revision:null},{url:"assets/LoginPage-DDt5e-SE.js",revision:null},{url:"assets/Notice-Wffuuf-V.js",revision:null},{url:"assets/OncePassword-C3JcHFSt.js",revision:null},{url:"assets/PasswordNudge-CwHOyv7W.js",revision:null},{url:"assets/PushSection-CW1dgUE5.js",revision:null},{url:"assets/ReplicationSection-C66WbZpJ.js",revision:null},{url:"assets/RolesSection-D7zvkunv.js",revision:null},{url:"assets/SearchSection-CJyQnQDS.js",revision:null},{url:"assets/SettingsSection-X75TaRKa.js",revision:null},{url:"assets/SharePage-CGbmSfAZ.js",revision:null},{url:"assets/StoragesSection-Bcae8Vmo.js",revision:null},{url:"assets/TemplatesSection-qKQfkrSE.js",revision:null},{url:"assets/TenantSection-COds-NoL.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-_f-aYPRd.js",revision:null},{url:"assets/ThumbnailsSection-CXwAgb3t.js",revision:null},{url:"assets/TrashSection-DPrXBsXr.js",revision:null},{url:"assets/TypeIcon-C52rEy6c.js",revision:null},{url:"assets/UsageSection-hR7HLbfa.js",revision:null},{url:"assets/UsersSection-DxAoAoZh.js",revision:null},{url:"assets/WebhooksSection-axNPGvsQ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-D5pkRhjv.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BiktpArg.css",revision:null},{url:"assets/index-CJxeb4LS.js",revision:null},{url:"assets/linkapi-CAIUs1la.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-DUloP-Me.js",revision:null}];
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
