// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3915b765c4d1"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Cxkdvcq_.js",revision:null},{url:"assets/AdminPage-BeuWJJPy.js",revision:null},{url:"assets/AdminRows-EGQDwnH-.js",revision:null},{url:"assets/AppearanceSection-DNiyQWNd.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0llkLgo.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AssistantSection-CiP2lgxC.js",revision:null},{url:"assets/AuditSection-BjHZHEUv.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-acmY2-aP.js",revision:null},{url:"assets/Dialog-BUJbqmSf.js",revision:null},{url:"assets/DigestsSection-DDEaZEd-.js",revision:null},{url:"assets/DropPage-BoD40HqQ.js",revision:null},{url:"assets/DuplicatesSection-D6L80bTh.js",revision:null},{url:"assets/EncryptionSection-CGH33JaQ.js",revision:null},{url:"assets/FieldInput-Ch2MXV6J.js",revision:null},{url:"assets/FilesPage-CkK7A9j5.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-sjDR6TI1.js",revision:null},{url:"assets/GroupsSection-Bgb50Jfz.js",revision:null},{url:"assets/LinksSection-CGNySGgk.js",revision:null},{url:"assets/LoginPage-MMTeGhn2.js",revision:null},{url:"assets/Notice-Ooa4Jwzc.js",revision:null},{url:"assets/OncePassword-D80enX3r.js",revision:null},{url:"assets/PasswordNudge-DqRCT4fZ.js",revision:null},{url:"assets/PushSection-1fLFUvVx.js",revision:null},{url:"assets/ReplicationSection-DzHQ8HYQ.js",revision:null},{url:"assets/RolesSection-B0cHHfxc.js",revision:null},{url:"assets/SearchSection-CkOro9Qz.js",revision:null},{url:"assets/SettingsSection-DoOCD7dr.js",revision:null},{url:"assets/SharePage-DLRvtmgO.js",revision:null},{url:"assets/StoragesSection-mhhwH5y9.js",revision:null},{url:"assets/TemplatesSection-CWhZeYka.js",revision:null},{url:"assets/TenantSection-CVMU6V1r.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-CKGWV0Ry.js",revision:null},{url:"assets/ThumbnailsSection-DrTBcVMb.js",revision:null},{url:"assets/TrashSection-oKFYk702.js",revision:null},{url:"assets/TypeIcon-FksJBpFA.js",revision:null},{url:"assets/UsageSection-ORJTa4m6.js",revision:null},{url:"assets/UsersSection-yyqOgUDJ.js",revision:null},{url:"assets/WebhooksSection-B2RBk76E.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-C3xtQa1R.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Dkh1iaD9.js",revision:null},{url:"assets/index-hQP5ht2U.css",revision:null},{url:"assets/linkapi-DJqUcAB8.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-D7e9Vsya.js",revision:null}];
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
