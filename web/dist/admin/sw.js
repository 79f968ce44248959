// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"3a48db6ed491"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-lC7OtKfG.js",revision:null},{url:"assets/AdminPage-CEycf9LS.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-CehqtZYl.js",revision:null},{url:"assets/AppSurface-lVJUk2ZW.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-tEmUVNoB.js",revision:null},{url:"assets/AppsSection-B39gZg53.js",revision:null},{url:"assets/AppsSection-B825gg1M.css",revision:null},{url:"assets/AssistantSection-Dz8B7oB0.js",revision:null},{url:"assets/AuditSection-DbRn1xSW.js",revision:null},{url:"assets/DashboardSection-Bwcnmai6.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-BrPW8hwj.js",revision:null},{url:"assets/DigestsSection-DwMdXjJf.js",revision:null},{url:"assets/DropPage-D59NEEAB.js",revision:null},{url:"assets/DuplicatesSection-BzC7hN51.js",revision:null},{url:"assets/EncryptionSection-fTLOzQmw.js",revision:null},{url:"assets/FieldInput-I_pJWZ8h.js",revision:null},{url:"assets/FilesPage-6CAwmbSt.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CiXLCbli.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BhhPLPzp.js",revision:null},{url:"assets/LinksSection-CsZs4wBM.js",revision:null},{url:"assets/LoginPage-nzMaP_an.js",revision:null},{url:"assets/Notice-D-BnlmH6.js",revision:null},{url:"assets/OncePassword-Cn3dhbx4.js",revision:null},{url:"assets/PasswordNudge-BocaetIa.js",revision:null},{url:"assets/PluginsSection-BPNBY1Qx.js",revision:null},{url:"assets/PluginsSection-DaQBZQ1z.css",revision:null},{url:"assets/PushSection-CVth3VLK.js",revision:null},{url:"assets/ReplicationSection-By3TqQHu.js",revision:null},{url:"assets/RolesSection-D7JJTjL9.js",revision:null},{url:"assets/SearchSection-BwqvpU-l.js",revision:null},{url:"assets/SettingsSection-Cr3hfC1v.js",revision:null},{url:"assets/SharePage-BEvvDQGe.js",revision:null},{url:"assets/SignupPage-DD1HbYir.js",revision:null},{url:"assets/StoragesSection-NlkYs0sa.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-DeycjyoZ.js",revision:null},{url:"assets/TemplatesSection-rLQfDAAG.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantSection-tgx2O0VJ.js",revision:null},{url:"assets/TenantsSection-B3SSr3Ws.js",revision:null},{url:"assets/ThumbnailsSection-Dam0SO2v.js",revision:null},{url:"assets/TrashSection-WvFNpAL9.js",revision:null},{url:"assets/TypeIcon-BenLyehT.js",revision:null},{url:"assets/UsageSection-TXSrpNt2.js",revision:null},{url:"assets/UsersSection-KNtiwTyc.js",revision:null},{url:"assets/WebhooksSection-Bh8kE3iA.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Ciz5kpEv.js",revision:null},{url:"assets/apps-D4nckOo6.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-DtbIgSC9.js",revision:null},{url:"assets/linkapi-xBxGqOsi.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BM3sYJEH.js",revision:null}];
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
