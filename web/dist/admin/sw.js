// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9a4298ed0758"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DAfHcdKu.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminPage-oafF0ooA.js",revision:null},{url:"assets/AdminRows-BSFqBQ_s.js",revision:null},{url:"assets/AppSurface-CpLt2EWQ.js",revision:null},{url:"assets/AppearanceSection-DnpocO_G.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-CQ4zuW1g.js",revision:null},{url:"assets/AppsSection-DugssGoB.css",revision:null},{url:"assets/AssistantSection-CfstSl9b.js",revision:null},{url:"assets/AuditSection-BeGE8kGs.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DWmNaar7.js",revision:null},{url:"assets/Dialog-CshCnaeJ.js",revision:null},{url:"assets/DigestsSection-B3yILqGZ.js",revision:null},{url:"assets/DropPage-B-f3604Z.js",revision:null},{url:"assets/DuplicatesSection-CBnuAq_1.js",revision:null},{url:"assets/EncryptionSection-DVYzMEae.js",revision:null},{url:"assets/FieldInput-CnLgMxnZ.js",revision:null},{url:"assets/FilesPage-C5esfqJp.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CqFYL6I6.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DeJyOfV4.js",revision:null},{url:"assets/LinksSection-rY2to1Fz.js",revision:null},{url:"assets/LoginPage-DzAnJ4pM.js",revision:null},{url:"assets/Notice-C6XK87yo.js",revision:null},{url:"assets/OncePassword-BWHR8jR0.js",revision:null},{url:"assets/PasswordNudge-DYXI0R4D.js",revision:null},{url:"assets/PluginsSection-Bh5-pDEs.js",revision:null},{url:"assets/PluginsSection-DaQBZQ1z.css",revision:null},{url:"assets/PushSection-Bwe3svzd.js",revision:null},{url:"assets/ReplicationSection-BvTX3TQ2.js",revision:null},{url:"assets/RolesSection-CZlnzS53.js",revision:null},{url:"assets/SearchSection-DEEi5Jzw.js",revision:null},{url:"assets/SettingsSection-BGXoq25f.js",revision:null},{url:"assets/SharePage-ClmRGSn6.js",revision:null},{url:"assets/SignupPage-CCKSMmev.js",revision:null},{url:"assets/StoragesSection-Z_IMV7Qx.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-DTSl940q.js",revision:null},{url:"assets/TemplatesSection-g54DVSl7.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantSection-yZggyeQy.js",revision:null},{url:"assets/TenantsSection-CreihE_k.js",revision:null},{url:"assets/ThumbnailsSection-EvXgJZM4.js",revision:null},{url:"assets/TrashSection-Bl9uGoI_.js",revision:null},{url:"assets/TypeIcon-CzIarDGs.js",revision:null},{url:"assets/UsageSection-CFDrhd0r.js",revision:null},{url:"assets/UsersSection-DJNMIEuB.js",revision:null},{url:"assets/WebhooksSection-DlNVDuzZ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DapKwrXa.js",revision:null},{url:"assets/apps-DJO5YwUW.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/index-TFlO79hV.js",revision:null},{url:"assets/linkapi-Csol5-ve.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-Cf-hAtpy.js",revision:null}];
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
