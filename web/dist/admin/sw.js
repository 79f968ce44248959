// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"2d8f1f0fbbed"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BxuvTEjO.js",revision:null},{url:"assets/AdminPage-7dLHm8C2.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-CmnMbK3j.js",revision:null},{url:"assets/AppearanceSection-d0-D749T.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BidmXxE0.js",revision:null},{url:"assets/AppsSection-D0la3GR3.css",revision:null},{url:"assets/AssistantSection-DXZDJOMK.js",revision:null},{url:"assets/AuditSection-CQljnUkr.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-Dm6eE9LB.js",revision:null},{url:"assets/Dialog-BFUmAud6.js",revision:null},{url:"assets/DigestsSection-Cbdnsl0o.js",revision:null},{url:"assets/DropPage-Dv3eLGtY.js",revision:null},{url:"assets/DuplicatesSection-B-N9QUGS.js",revision:null},{url:"assets/EncryptionSection-BjAR9my9.js",revision:null},{url:"assets/FieldInput-DdYg5jQf.js",revision:null},{url:"assets/FilesPage-9qaklVwh.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-NL5VIDKX.js",revision:null},{url:"assets/GroupsSection-C1SPW9GO.js",revision:null},{url:"assets/LinksSection-CtiKd-t-.js",revision:null},{url:"assets/LoginPage-CVoO0gFe.js",revision:null},{url:"assets/Notice-BO89HcEZ.js",revision:null},{url:"assets/OncePassword-C6FrBTOv.js",revision:null},{url:"assets/PasswordNudge-DMlptbdh.js",revision:null},{url:"assets/PluginsSection-CtIxbseK.js",revision:null},{url:"assets/PluginsSection-M7lcdaCl.css",revision:null},{url:"assets/PushSection-DiipVfTJ.js",revision:null},{url:"assets/ReplicationSection-C-bPQXDZ.js",revision:null},{url:"assets/RolesSection-DU0PonHV.js",revision:null},{url:"assets/SearchSection-DwUiHKRC.js",revision:null},{url:"assets/SettingsSection-DBPTWWXA.js",revision:null},{url:"assets/SharePage-C17q3n2A.js",revision:null},{url:"assets/SignupPage-C1NP1O2R.js",revision:null},{url:"assets/StoragesSection-C2LILLU4.js",revision:null},{url:"assets/SystemSection-DECgXb1u.js",revision:null},{url:"assets/SystemSection-N-SWLf2n.css",revision:null},{url:"assets/TemplatesSection-CEZ6B1TV.js",revision:null},{url:"assets/TenantSection-Dr2vxUrl.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-CY3bVt4T.js",revision:null},{url:"assets/ThumbnailsSection-BAJJDNlE.js",revision:null},{url:"assets/TrashSection-tJ8AVcZd.js",revision:null},{url:"assets/TypeIcon-VnXpalXb.js",revision:null},{url:"assets/UsageSection-BdkCVqvX.js",revision:null},{url:"assets/UsersSection-DpnS3O0Q.js",revision:null},{url:"assets/WebhooksSection-BZD2Sx9v.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DG4vb0sy.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-CY26jFhq.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-CMOQv3LI.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-LQQs23uG.js",revision:null}];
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
