// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"8e501a336550"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DXx42wbk.js",revision:null},{url:"assets/AdminPage-CEgVwsXI.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-ymB_Pr9z.js",revision:null},{url:"assets/AppSurface-Bl8qI745.js",revision:null},{url:"assets/AppearanceSection-DUOB2Ft1.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B7N0BwAT.css",revision:null},{url:"assets/AppsSection-JLfEyrE7.js",revision:null},{url:"assets/AssistantSection-DFTKt5n7.js",revision:null},{url:"assets/AuditSection-vJvzeG5b.js",revision:null},{url:"assets/DashboardSection-CWbWmHAm.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-ClME1Jf2.js",revision:null},{url:"assets/DigestsSection-BUdDRgLV.js",revision:null},{url:"assets/DropPage-DSbdGx8-.js",revision:null},{url:"assets/DuplicatesSection-CVqeJLov.js",revision:null},{url:"assets/EncryptionSection-D-_qXqT1.js",revision:null},{url:"assets/FieldInput-5gZdeG1f.js",revision:null},{url:"assets/FilesPage-BAG_C4y9.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-Lv1IcGsa.js",revision:null},{url:"assets/GroupsSection-C8ZQeiHF.js",revision:null},{url:"assets/LinksSection-vfQGkn3I.js",revision:null},{url:"assets/LoginPage-CaVPMFwE.js",revision:null},{url:"assets/Notice-wM4Q5R2r.js",revision:null},{url:"assets/OncePassword-Nry1Gt_3.js",revision:null},{url:"assets/PasswordNudge-CXVKz_nf.js",revision:null},{url:"assets/PluginsSection-2_V_HMSm.css",revision:null},{url:"assets/PluginsSection-Q4v9yl9u.js",revision:null},{url:"assets/PushSection-DsUmHGNw.js",revision:null},{url:"assets/ReplicationSection-BWeWkYCN.js",revision:null},{url:"assets/RolesSection-C9aOCzdm.js",revision:null},{url:"assets/SearchSection-CNsi41Or.js",revision:null},{url:"assets/SettingsSection-DqbDqi46.js",revision:null},{url:"assets/SharePage-DEirJQ-G.js",revision:null},{url:"assets/SignupPage-CWgCRvyZ.js",revision:null},{url:"assets/StoragesSection-DFh3aOwL.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-_GornjRJ.js",revision:null},{url:"assets/TemplatesSection-C4XUfRqJ.js",revision:null},{url:"assets/TenantSection-Czp6Sh1J.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-CMlPcBI6.js",revision:null},{url:"assets/ThumbnailsSection-I0-schI6.js",revision:null},{url:"assets/TrashSection-V6FMnAk7.js",revision:null},{url:"assets/TypeIcon-DsGKxh_Q.js",revision:null},{url:"assets/UsageSection-p9wjkBwS.js",revision:null},{url:"assets/UsersSection-But_125s.js",revision:null},{url:"assets/WebhooksSection-BmcV3seX.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BeRr4CyM.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-3OPq7NGf.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-CfVBVu3f.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CswGqwxh.js",revision:null}];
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
