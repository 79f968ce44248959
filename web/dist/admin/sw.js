// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"147e30ab133a"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-sbaxO1TW.js",revision:null},{url:"assets/AdminPage-C1-Q_R0Y.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-ChFn--Hx.js",revision:null},{url:"assets/AppearanceSection-BTfgS672.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C9Zwh1kV.js",revision:null},{url:"assets/AppsSection-D0la3GR3.css",revision:null},{url:"assets/AssistantSection-B8J55nvd.js",revision:null},{url:"assets/AuditSection-CWw-L32X.js",revision:null},{url:"assets/DashboardSection-ByLxLSbO.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-CweaoxhH.js",revision:null},{url:"assets/DigestsSection-D86a2329.js",revision:null},{url:"assets/DropPage-oQoRt4an.js",revision:null},{url:"assets/DuplicatesSection-CWzgRJSO.js",revision:null},{url:"assets/EncryptionSection-CavgXsyU.js",revision:null},{url:"assets/FieldInput-B_JSVNqr.js",revision:null},{url:"assets/FilesPage-BDuhJlBk.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Irl9EfGD.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BMwEleqR.js",revision:null},{url:"assets/LinksSection-Ckf9kFRP.js",revision:null},{url:"assets/LoginPage-Dnj6x5t4.js",revision:null},{url:"assets/Notice-CkK3psZh.js",revision:null},{url:"assets/OncePassword-m_f27I7l.js",revision:null},{url:"assets/PasswordNudge-DakQIV98.js",revision:null},{url:"assets/PluginsSection-Dtg7OcHh.js",revision:null},{url:"assets/PluginsSection-M7lcdaCl.css",revision:null},{url:"assets/PushSection-C0Pq0_jO.js",revision:null},{url:"assets/ReplicationSection-5kdOCYY6.js",revision:null},{url:"assets/RolesSection-UNPEbebJ.js",revision:null},{url:"assets/SearchSection-CiDRtoo2.js",revision:null},{url:"assets/SettingsSection-BqJWSNxl.js",revision:null},{url:"assets/SharePage-B1wfOwvQ.js",revision:null},{url:"assets/SignupPage-Duyn29lU.js",revision:null},{url:"assets/StoragesSection-DXQnEQkO.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-BP5tQIfn.js",revision:null},{url:"assets/TemplatesSection-CFQ68w_k.js",revision:null},{url:"assets/TenantSection-CgSJ-coX.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-CYF49zj9.js",revision:null},{url:"assets/ThumbnailsSection-Dnwz89BQ.js",revision:null},{url:"assets/TrashSection-Bbl3tnG0.js",revision:null},{url:"assets/TypeIcon-CZK6fMHq.js",revision:null},{url:"assets/UsageSection-4XoCHdOu.js",revision:null},{url:"assets/UsersSection-CizhB_Cq.js",revision:null},{url:"assets/WebhooksSection-DZA-8bvQ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Cb4lg75I.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-CWWUg67h.js",revision:null},{url:"assets/linkapi-oehleAZo.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CfN1uPpB.js",revision:null}];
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
