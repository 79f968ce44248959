// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3b0ec87d0fbd"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BUETIjnP.js",revision:null},{url:"assets/AdminPage-9UsSgvT4.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-BsoPbg2k.js",revision:null},{url:"assets/AppSurface-BU1RKD4u.js",revision:null},{url:"assets/AppearanceSection-CdOD9M60.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B7N0BwAT.css",revision:null},{url:"assets/AppsSection-DKdKqWvX.js",revision:null},{url:"assets/AssistantSection-C9af8Ne8.js",revision:null},{url:"assets/AuditSection-BbwD_Lcc.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DE8K_znI.js",revision:null},{url:"assets/Dialog-BD8nnGRN.js",revision:null},{url:"assets/DigestsSection-Brp9t2tA.js",revision:null},{url:"assets/DropPage-CRKCOSrj.js",revision:null},{url:"assets/DuplicatesSection-IfIwcSUu.js",revision:null},{url:"assets/EncryptionSection-DnbAHTEy.js",revision:null},{url:"assets/FieldInput-DGw4G_ZZ.js",revision:null},{url:"assets/FilesPage-CVg1TKS6.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-B9DRT1YM.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Cpv8HD0i.js",revision:null},{url:"assets/LinksSection-DfcHglJt.js",revision:null},{url:"assets/LoginPage-BN0vTTEJ.js",revision:null},{url:"assets/Notice-CXLduJJw.js",revision:null},{url:"assets/OncePassword-CQrphmon.js",revision:null},{url:"assets/PasswordNudge-DhEZcP-E.js",revision:null},{url:"assets/PluginsSection-2_V_HMSm.css",revision:null},{url:"assets/PluginsSection-BfzPw3Jw.js",revision:null},{url:"assets/PushSection-hnmkelfE.js",revision:null},{url:"assets/ReplicationSection-CKDqRv6k.js",revision:null},{url:"assets/RolesSection-BCg9RRRY.js",revision:null},{url:"assets/SearchSection-BIAuJeC2.js",revision:null},{url:"assets/SettingsSection-C_CxEvPx.js",revision:null},{url:"assets/SharePage-JrUlQlP5.js",revision:null},{url:"assets/SignupPage-58qa9Pjf.js",revision:null},{url:"assets/StoragesSection-UdX0ztXg.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-BP0Jfoy7.js",revision:null},{url:"assets/TemplatesSection-ouzzVbH3.js",revision:null},{url:"assets/TenantSection-DEwX8smQ.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-4vJRnKGH.js",revision:null},{url:"assets/ThumbnailsSection-3-yEgVJf.js",revision:null},{url:"assets/TrashSection-QZ4xCjvL.js",revision:null},{url:"assets/TypeIcon-B6_CGQqG.js",revision:null},{url:"assets/UsageSection-CCOocqPt.js",revision:null},{url:"assets/UsersSection-CS64WSAs.js",revision:null},{url:"assets/WebhooksSection-BC_0UZ9S.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DVoQEV8u.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-Cw7uUIcj.js",revision:null},{url:"assets/linkapi-DF9JBins.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CeEFofg7.js",revision:null}];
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
