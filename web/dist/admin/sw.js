// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3f6a742ff4f4"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D182VncL.js",revision:null},{url:"assets/AdminPage-D-U3ueNd.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-CsZQWHR5.js",revision:null},{url:"assets/AppearanceSection-DAvOFb50.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B1z6Gye7.css",revision:null},{url:"assets/AppsSection-BtEajrYQ.js",revision:null},{url:"assets/AssistantSection-DhD8mF_E.js",revision:null},{url:"assets/AuditSection-B7ZLeykA.js",revision:null},{url:"assets/DashboardSection-1_BEHtae.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-BrKKuq5S.js",revision:null},{url:"assets/DigestsSection-NjoynhbC.js",revision:null},{url:"assets/DropPage-JV8wymGY.js",revision:null},{url:"assets/DuplicatesSection-86gjWdVf.js",revision:null},{url:"assets/EncryptionSection-CKIEDJNk.js",revision:null},{url:"assets/FieldInput-BtPxm1Zl.js",revision:null},{url:"assets/FilesPage-CzGR0Xsp.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Bddx5wMj.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DLUK_sS8.js",revision:null},{url:"assets/LinksSection-DfVYFmqt.js",revision:null},{url:"assets/LoginPage-B79ILpil.js",revision:null},{url:"assets/Notice-CntUMuUD.js",revision:null},{url:"assets/OncePassword-DN3HskIB.js",revision:null},{url:"assets/PasswordNudge-DBYhPrza.js",revision:null},{url:"assets/PluginsSection-CSx1tNVa.css",revision:null},{url:"assets/PluginsSection-DPvx8vOZ.js",revision:null},{url:"assets/PushSection-DfJoEM6A.js",revision:null},{url:"assets/ReplicationSection-Jfm9dYL7.js",revision:null},{url:"assets/RolesSection-CkVFRpyg.js",revision:null},{url:"assets/SearchSection-D_CYPXXK.js",revision:null},{url:"assets/SettingsSection-SLigzg3L.js",revision:null},{url:"assets/SharePage-a0KE19A3.js",revision:null},{url:"assets/SignupPage-Co_ZS9Hk.js",revision:null},{url:"assets/StoragesSection-R55Rm1Rz.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-Cubef-vD.js",revision:null},{url:"assets/TemplatesSection-BHaX22i9.js",revision:null},{url:"assets/TenantSection-LG7v1QWd.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-By9zywXA.js",revision:null},{url:"assets/ThumbnailsSection-B7N9jom8.js",revision:null},{url:"assets/TrashSection-Bfr5HVXF.js",revision:null},{url:"assets/TypeIcon-BcL0Acr1.js",revision:null},{url:"assets/UsageSection-DFxMeZEm.js",revision:null},{url:"assets/UsersSection-DYswN101.js",revision:null},{url:"assets/WebhooksSection-M5w2vGm6.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DM2wH23Y.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-DBXcP7PH.js",revision:null},{url:"assets/linkapi-B6gi8XR-.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-DbW9jg_x.js",revision:null}];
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
