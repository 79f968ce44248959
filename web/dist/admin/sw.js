// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"30796b612e45"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CE3gz4y1.js",revision:null},{url:"assets/AdminPage-BYN9fFp4.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-DXYaOfNA.js",revision:null},{url:"assets/AppearanceSection-DxyKQ7H_.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-CPTY2tXO.js",revision:null},{url:"assets/AppsSection-DOdETZvo.css",revision:null},{url:"assets/AssistantSection-saCGaGDd.js",revision:null},{url:"assets/AuditSection-CcdxF-Jl.js",revision:null},{url:"assets/DashboardSection-B0MGlkFj.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-BhEI0Vds.js",revision:null},{url:"assets/DigestsSection-CoC4A1L_.js",revision:null},{url:"assets/DropPage-Coa-ZHhn.js",revision:null},{url:"assets/DuplicatesSection-DJ2r-siq.js",revision:null},{url:"assets/EncryptionSection-BmzskBTV.js",revision:null},{url:"assets/FieldInput-3RgtTMf-.js",revision:null},{url:"assets/FilesPage-BUnraJ3e.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-DZ4F322I.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-XzLQGDot.js",revision:null},{url:"assets/LinksSection-DcUWQA2y.js",revision:null},{url:"assets/LoginPage-ClJHqSZV.js",revision:null},{url:"assets/Notice-C-dBu0YS.js",revision:null},{url:"assets/OncePassword-Z50XZ9zX.js",revision:null},{url:"assets/PasswordNudge-BqzhQfhU.js",revision:null},{url:"assets/PushSection-CGjLP0e1.js",revision:null},{url:"assets/ReplicationSection-BU3Us_2I.js",revision:null},{url:"assets/RolesSection-Bg52rI4s.js",revision:null},{url:"assets/SearchSection-DS5cmHBw.js",revision:null},{url:"assets/SettingsSection-BI5Zca7_.js",revision:null},{url:"assets/SharePage-DKyMqQJ6.js",revision:null},{url:"assets/SignupPage-5qvjlefi.js",revision:null},{url:"assets/StoragesSection-Cz3UsjxN.js",revision:null},{url:"assets/SystemSection-CpsvyiOa.css",revision:null},{url:"assets/SystemSection-Dgaqw622.js",revision:null},{url:"assets/TemplatesSection-CP_Dtmbg.js",revision:null},{url:"assets/TenantSection-Ba0wOpHv.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-DP8NKwlH.js",revision:null},{url:"assets/ThumbnailsSection-Dg0eFuX4.js",revision:null},{url:"assets/TrashSection-CTPe4IO4.js",revision:null},{url:"assets/TypeIcon-DkbHlJDV.js",revision:null},{url:"assets/UsageSection-D8bsnwUy.js",revision:null},{url:"assets/UsersSection-C5gmgpN9.js",revision:null},{url:"assets/WebhooksSection-Cd_-CLS1.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Cjmgkfer.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-CThfMHYV.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-jloaOAe-.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-AHsNAPd2.js",revision:null}];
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
