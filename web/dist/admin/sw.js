// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9f7cb3e2703e"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CrftlKEf.js",revision:null},{url:"assets/AdminPage-CoQnHuMR.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-GE35CeTo.js",revision:null},{url:"assets/AppearanceSection-NJs-uU51.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BTA8Oney.js",revision:null},{url:"assets/AppsSection-DOdETZvo.css",revision:null},{url:"assets/AssistantSection-DbwEmK4v.js",revision:null},{url:"assets/AuditSection-BvK-iqUz.js",revision:null},{url:"assets/DashboardSection-BZZPyOaU.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-q7KSuR0d.js",revision:null},{url:"assets/DigestsSection-HNnQDi0l.js",revision:null},{url:"assets/DropPage-DwOAdXG6.js",revision:null},{url:"assets/DuplicatesSection-CwAJskM7.js",revision:null},{url:"assets/EncryptionSection-CbrY9blR.js",revision:null},{url:"assets/FieldInput-DkW77Ij6.js",revision:null},{url:"assets/FilesPage-CuS7042S.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Bh7Ij6SA.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-2_w_SDgE.js",revision:null},{url:"assets/LinksSection-OALvtLoi.js",revision:null},{url:"assets/LoginPage-Cebq57WZ.js",revision:null},{url:"assets/Notice-COrL9bBl.js",revision:null},{url:"assets/OncePassword-BNxc4z51.js",revision:null},{url:"assets/PasswordNudge-CarUsE7_.js",revision:null},{url:"assets/PushSection-whp0vfoK.js",revision:null},{url:"assets/ReplicationSection-Cq-e7Ol0.js",revision:null},{url:"assets/RolesSection-cwwo1P0X.js",revision:null},{url:"assets/SearchSection-BT6TbVji.js",revision:null},{url:"assets/SettingsSection-Bu2088pE.js",revision:null},{url:"assets/SharePage-CtvCIq22.js",revision:null},{url:"assets/SignupPage-XjsvX0fW.js",revision:null},{url:"assets/StoragesSection-CY7mMpuW.js",revision:null},{url:"assets/TemplatesSection-Br2l0S2S.js",revision:null},{url:"assets/TenantSection-DgTf_iV1.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-XV-3XZbJ.js",revision:null},{url:"assets/ThumbnailsSection-Bk-kqUal.js",revision:null},{url:"assets/TrashSection-MFtuMNVk.js",revision:null},{url:"assets/TypeIcon-XJN4bOlN.js",revision:null},{url:"assets/UsageSection-D0WhlvTN.js",revision:null},{url:"assets/UsersSection-DV08TFpH.js",revision:null},{url:"assets/WebhooksSection-BrHqB0Cy.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Cd2HCAak.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C_O7oJiG.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-Bj7d_bBi.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-DzVY8D70.js",revision:null}];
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
