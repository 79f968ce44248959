// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"c86a62b5d6b0"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BkGyw8g9.js",revision:null},{url:"assets/AdminPage-W72OY-YW.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-DMEDprKv.js",revision:null},{url:"assets/AppSurface-CNRUTKHf.js",revision:null},{url:"assets/AppearanceSection-B0Evad2X.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-CfxRsMXz.js",revision:null},{url:"assets/AppsSection-zmDGiKSq.css",revision:null},{url:"assets/AssistantSection-wixxd702.js",revision:null},{url:"assets/AuditSection-CNcBal1g.js",revision:null},{url:"assets/DashboardSection-7hnhAXxh.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-CiRI2fVn.js",revision:null},{url:"assets/DigestsSection-BE7VpHhY.js",revision:null},{url:"assets/DropPage-F64L4EDR.js",revision:null},{url:"assets/DuplicatesSection-Dewff_FX.js",revision:null},{url:"assets/EncryptionSection-DsTDAKb6.js",revision:null},{url:"assets/FieldInput-C4XofLPQ.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-C5p0D68q.js",revision:null},{url:"assets/FilesPage-BfFsY7vp.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BEslloYc.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BYF0WF9P.js",revision:null},{url:"assets/LinksSection-D1tOt19q.js",revision:null},{url:"assets/LoginPage-B_6rrt0A.js",revision:null},{url:"assets/Notice-DlgBdoUE.js",revision:null},{url:"assets/OncePassword-CncKx-FH.js",revision:null},{url:"assets/PasswordNudge-MzHfWg4w.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PluginsSection-DqL30T2N.js",revision:null},{url:"assets/PushSection-CxLOklWU.js",revision:null},{url:"assets/ReplicationSection-DCCA7wHh.js",revision:null},{url:"assets/RolesSection-CIKcaX0v.js",revision:null},{url:"assets/SearchSection-BP_0IF_E.js",revision:null},{url:"assets/SettingsSection-k67nK4JU.js",revision:null},{url:"assets/SharePage-9hdUn-7Y.js",revision:null},{url:"assets/SignupPage-CmSehkuB.js",revision:null},{url:"assets/StoragesSection-DwJISQgx.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-YGe4KxnL.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-b5iM7xjP.js",revision:null},{url:"assets/TemplatesSection-BBHb8IRP.js",revision:null},{url:"assets/TenantSection-D9vIlcWf.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-IsZ7_Lqw.js",revision:null},{url:"assets/ThumbnailsSection-CwUF7Uut.js",revision:null},{url:"assets/TrashSection-BTc7GyUx.js",revision:null},{url:"assets/TypeIcon-iQge4d5U.js",revision:null},{url:"assets/UsageSection-CA-hyz1x.js",revision:null},{url:"assets/UsersSection-tg2jI_dI.js",revision:null},{url:"assets/WebhooksSection-gdARr4qF.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DjtYPKoa.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-COys6uBg.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-CNTdlMGq.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-C7kZ4x8g.js",revision:null}];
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
