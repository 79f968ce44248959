// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a3da81847a4d"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C_jHw8nr.js",revision:null},{url:"assets/AdminPage-D8pq1bHL.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-Bq05HLHc.js",revision:null},{url:"assets/AppearanceSection-BLhGcwai.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-CTJ9cSlI.js",revision:null},{url:"assets/AssistantSection-D602fz4j.js",revision:null},{url:"assets/AuditSection-CxN-wtXz.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-D_BjkbOP.js",revision:null},{url:"assets/Dialog-BDtzdScE.js",revision:null},{url:"assets/DigestsSection-B-bsDqi4.js",revision:null},{url:"assets/DropPage-TqjtnIRZ.js",revision:null},{url:"assets/DuplicatesSection-DzOllKWI.js",revision:null},{url:"assets/EncryptionSection-CI8E7Wld.js",revision:null},{url:"assets/FieldInput-BGwHqu_t.js",revision:null},{url:"assets/FilesPage-B85j11fq.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BppekPKZ.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DggLPR3P.js",revision:null},{url:"assets/LinksSection-DTBJE-8K.js",revision:null},{url:"assets/LoginPage-OkIltq8m.js",revision:null},{url:"assets/Notice-DoOAge7K.js",revision:null},{url:"assets/OncePassword-Cw7YkDCA.js",revision:null},{url:"assets/PasswordNudge-BfawOtiU.js",revision:null},{url:"assets/PushSection-Bx9ISZf3.js",revision:null},{url:"assets/ReplicationSection-DfePAJhW.js",revision:null},{url:"assets/RolesSection-5ehcw4oq.js",revision:null},{url:"assets/SearchSection-_vZGXkL1.js",revision:null},{url:"assets/SettingsSection-BbIMMQL7.js",revision:null},{url:"assets/SharePage-B8bXVWS7.js",revision:null},{url:"assets/StoragesSection-UZ7-iXDJ.js",revision:null},{url:"assets/TemplatesSection-CJ_P3Jxu.js",revision:null},{url:"assets/TenantSection-0lAcWdLj.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-CvFKQXY8.js",revision:null},{url:"assets/ThumbnailsSection-nKTahMIj.js",revision:null},{url:"assets/TrashSection-3yuZZHFO.js",revision:null},{url:"assets/TypeIcon-DvuHyJt9.js",revision:null},{url:"assets/UsageSection-BzTbIw9Y.js",revision:null},{url:"assets/UsersSection-CSrzqMhm.js",revision:null},{url:"assets/WebhooksSection-CBQsAKJO.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-6b-Akyct.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BqKMhiWX.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-DGjakZUM.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-B2xBkSGn.js",revision:null}];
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
