// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"34aef130dbe8"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BmhwMTg-.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminPage-i-RVt2-h.js",revision:null},{url:"assets/AdminRows-Dvjc-Fz2.js",revision:null},{url:"assets/AppSurface-g1cmBSEd.js",revision:null},{url:"assets/AppearanceSection-DRjcT60d.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BiiOk5lp.js",revision:null},{url:"assets/AppsSection-DugssGoB.css",revision:null},{url:"assets/AssistantSection-SsDV0oUM.js",revision:null},{url:"assets/AuditSection-razD2lKG.js",revision:null},{url:"assets/DashboardSection-CHej80Yn.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-Mx4EPk7v.js",revision:null},{url:"assets/DigestsSection-BDEO--_5.js",revision:null},{url:"assets/DropPage-BJIBDItL.js",revision:null},{url:"assets/DuplicatesSection-B2tPYoD7.js",revision:null},{url:"assets/EncryptionSection-BIq2UuJ1.js",revision:null},{url:"assets/FieldInput-CLspsLDg.js",revision:null},{url:"assets/FilesPage-D3eKaiq4.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-kk4QyixS.js",revision:null},{url:"assets/GroupsSection-B_09_DkL.js",revision:null},{url:"assets/LinksSection-uWAoCmOu.js",revision:null},{url:"assets/LoginPage-ByeR2aOy.js",revision:null},{url:"assets/Notice-UuC6NVnI.js",revision:null},{url:"assets/OncePassword-bWtXVF0r.js",revision:null},{url:"assets/PasswordNudge-BpFsKnWp.js",revision:null},{url:"assets/PluginsSection-BZQy-Qbs.js",revision:null},{url:"assets/PluginsSection-DaQBZQ1z.css",revision:null},{url:"assets/PushSection-BqLMJJgn.js",revision:null},{url:"assets/ReplicationSection-BffARmM9.js",revision:null},{url:"assets/RolesSection-Blv6Hi3k.js",revision:null},{url:"assets/SearchSection-D2pYEqZX.js",revision:null},{url:"assets/SettingsSection-XNJ2QgBP.js",revision:null},{url:"assets/SharePage-COWdoENB.js",revision:null},{url:"assets/SignupPage-CRnj95Nj.js",revision:null},{url:"assets/StoragesSection-CWCAJgev.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-ZLT7Id2c.js",revision:null},{url:"assets/TemplatesSection-Ba4ha_Jv.js",revision:null},{url:"assets/TenantSection-D7Yhgn4N.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-D7dAuJnM.js",revision:null},{url:"assets/ThumbnailsSection-B6Tg0OBy.js",revision:null},{url:"assets/TrashSection-D0GBGbZN.js",revision:null},{url:"assets/TypeIcon-BJe7Io6M.js",revision:null},{url:"assets/UsageSection-BdcVmf3T.js",revision:null},{url:"assets/UsersSection-B9I1x6KV.js",revision:null},{url:"assets/WebhooksSection-C9YVkWwD.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Twxztz1d.js",revision:null},{url:"assets/apps-BIR5d4Hy.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BdDd0KCT.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-Nwgg51X5.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-C7bEaaSM.js",revision:null}];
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
