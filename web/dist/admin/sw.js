// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"80878b97bc38"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DTENyR9I.js",revision:null},{url:"assets/AdminPage-Blrxl8xH.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-2kZ3d19m.js",revision:null},{url:"assets/AppearanceSection-CQ9hQSSv.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B1z6Gye7.css",revision:null},{url:"assets/AppsSection-DeAIwlwW.js",revision:null},{url:"assets/AssistantSection-DNMybTNE.js",revision:null},{url:"assets/AuditSection-bYQRdQCM.js",revision:null},{url:"assets/DashboardSection-C9MyQd5A.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-DCNE1hmX.js",revision:null},{url:"assets/DigestsSection-CczQ4hII.js",revision:null},{url:"assets/DropPage-CdhmzT7v.js",revision:null},{url:"assets/DuplicatesSection-71HqXwHf.js",revision:null},{url:"assets/EncryptionSection-BikBQMpX.js",revision:null},{url:"assets/FieldInput-DjJRsrFN.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-d481uLHg.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-bcNYTq09.js",revision:null},{url:"assets/GroupsSection-CfZKHAvj.js",revision:null},{url:"assets/LinksSection-xEepBWp9.js",revision:null},{url:"assets/LoginPage-CH24XR_t.js",revision:null},{url:"assets/Notice--k7FBHNd.js",revision:null},{url:"assets/OncePassword-BiSM742f.js",revision:null},{url:"assets/PasswordNudge-fqLKKoD1.js",revision:null},{url:"assets/PluginsSection-CSx1tNVa.css",revision:null},{url:"assets/PluginsSection-CmREhGCi.js",revision:null},{url:"assets/PushSection-Den_yA5Z.js",revision:null},{url:"assets/ReplicationSection-CKP04TdF.js",revision:null},{url:"assets/RolesSection-v7lvjMuj.js",revision:null},{url:"assets/SearchSection-Ct88wKX4.js",revision:null},{url:"assets/SettingsSection-C3DM2MVD.js",revision:null},{url:"assets/SharePage-JuTtGYki.js",revision:null},{url:"assets/SignupPage-CrXkyWqu.js",revision:null},{url:"assets/StoragesSection-Ct51qz-V.js",revision:null},{url:"assets/SystemSection-AP1P2R3G.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/TemplatesSection-BIXpl6o_.js",revision:null},{url:"assets/TenantSection-CYndum7p.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-Cb_By3SM.js",revision:null},{url:"assets/ThumbnailsSection-B9-w_y-v.js",revision:null},{url:"assets/TrashSection-BW0vdBCU.js",revision:null},{url:"assets/TypeIcon-BiV5WNcV.js",revision:null},{url:"assets/UsageSection-DJzPHq-t.js",revision:null},{url:"assets/UsersSection-CG9yn3l6.js",revision:null},{url:"assets/WebhooksSection-r4kx1JTx.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-CU04jZAC.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BBT6wobE.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-By-WVML6.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BNQjzQn1.js",revision:null}];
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
