// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3fab150633b3"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CnNc107x.js",revision:null},{url:"assets/AdminPage-BsH59MYd.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-B_xZ9eYY.js",revision:null},{url:"assets/AppearanceSection-CMWjT7Yv.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-DOdETZvo.css",revision:null},{url:"assets/AppsSection-jkuKQL3m.js",revision:null},{url:"assets/AssistantSection-Bnst9a9K.js",revision:null},{url:"assets/AuditSection-BrXCog_m.js",revision:null},{url:"assets/DashboardSection-Bj8HVCmS.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-35vVomgu.js",revision:null},{url:"assets/DigestsSection-35ZgtRJC.js",revision:null},{url:"assets/DropPage-4R0wrWpS.js",revision:null},{url:"assets/DuplicatesSection-CZF71ggG.js",revision:null},{url:"assets/EncryptionSection-C-OZsk2y.js",revision:null},{url:"assets/FieldInput-DAJAKyNN.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-lF5xGlh-.js",revision:null},{url:"assets/GrantsSection-CR4qkci7.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-49Enmy6H.js",revision:null},{url:"assets/LinksSection-Cxpyem8V.js",revision:null},{url:"assets/LoginPage-Dn70Lj-h.js",revision:null},{url:"assets/Notice-swg1L_9l.js",revision:null},{url:"assets/OncePassword-BNsrNndE.js",revision:null},{url:"assets/PasswordNudge-Db4i7uXR.js",revision:null},{url:"assets/PushSection-DjcXb8Rs.js",revision:null},{url:"assets/ReplicationSection-Dzpps-fG.js",revision:null},{url:"assets/RolesSection-BT65NCn0.js",revision:null},{url:"assets/SearchSection-B1ZttWza.js",revision:null},{url:"assets/SettingsSection-CeBRbfpm.js",revision:null},{url:"assets/SharePage-CzFJph6O.js",revision:null},{url:"assets/SignupPage-C2QMLbps.js",revision:null},{url:"assets/StoragesSection-CHelrnwI.js",revision:null},{url:"assets/SystemSection-CpsvyiOa.css",revision:null},{url:"assets/SystemSection-DJEhyWsK.js",revision:null},{url:"assets/TemplatesSection-Bw1byn9l.js",revision:null},{url:"assets/TenantSection-GVo9gh9p.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-B-ShJB99.js",revision:null},{url:"assets/ThumbnailsSection-DbRei4SA.js",revision:null},{url:"assets/TrashSection-B9xnRca-.js",revision:null},{url:"assets/TypeIcon-CtmwHVa1.js",revision:null},{url:"assets/UsageSection-CfvymPYk.js",revision:null},{url:"assets/UsersSection-Bve68_bt.js",revision:null},{url:"assets/WebhooksSection-CNZCJBHW.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-B6Bg0qHV.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-B3IVW5KM.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-XkG5K_T3.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-rrzyKhwQ.js",revision:null}];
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
