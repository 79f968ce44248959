// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"f49b513889cc"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-y-7KDd_5.js",revision:null},{url:"assets/AdminPage-C401i0hw.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-DDZBuJw5.js",revision:null},{url:"assets/AppSurface-DXj6etZE.js",revision:null},{url:"assets/AppearanceSection-D5W4GnwV.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C_4Ke-4S.js",revision:null},{url:"assets/AppsSection-D8d8mwRz.css",revision:null},{url:"assets/AssistantSection-BfctpNpK.js",revision:null},{url:"assets/AuditSection-Di6dAbOe.js",revision:null},{url:"assets/DashboardSection-CjKWJkSz.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-Auhi8QnU.js",revision:null},{url:"assets/DigestsSection-CtOaKqgr.js",revision:null},{url:"assets/DropPage-Db2pjJxM.js",revision:null},{url:"assets/DuplicatesSection-Bz_gy6kb.js",revision:null},{url:"assets/EncryptionSection-D8o8FEI7.js",revision:null},{url:"assets/FieldInput-CAoxxoqr.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-j8BYWJ6h.js",revision:null},{url:"assets/FilesPage-B0PmFm66.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-B9IOZtFb.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-Dyp4K6XM.js",revision:null},{url:"assets/LinksSection-CRDoPSn7.js",revision:null},{url:"assets/LoginPage-D3yTRbmQ.js",revision:null},{url:"assets/Notice-DNp3DANq.js",revision:null},{url:"assets/OncePassword-B_82I2Hk.js",revision:null},{url:"assets/PasswordNudge-BuIETzBg.js",revision:null},{url:"assets/PluginsSection-DBKRKhhQ.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-CkyVEsew.js",revision:null},{url:"assets/ReplicationSection-DzuoMSWj.js",revision:null},{url:"assets/RolesSection-DPRv1yLU.js",revision:null},{url:"assets/SearchSection-ByQki-xy.js",revision:null},{url:"assets/SettingsSection-BBGvsAB1.js",revision:null},{url:"assets/SharePage-CipSQPrB.js",revision:null},{url:"assets/SignupPage-BW8BjeLi.js",revision:null},{url:"assets/StoragesSection-75PxLHsM.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-Csl6AcUY.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-f_BIVVYc.js",revision:null},{url:"assets/TemplatesSection-DItdfvT1.js",revision:null},{url:"assets/TenantSection-BUpiLBIp.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-C5gQxPEK.js",revision:null},{url:"assets/ThumbnailsSection-BmNqOdez.js",revision:null},{url:"assets/TrashSection-BNbVvQ2l.js",revision:null},{url:"assets/TypeIcon-Blkny29n.js",revision:null},{url:"assets/UsageSection-BtAfb6X5.js",revision:null},{url:"assets/UsersSection-B5HXiFfZ.js",revision:null},{url:"assets/WebhooksSection-BTkF8qWS.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-8SmYktaz.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/index-uuMmtS2W.js",revision:null},{url:"assets/linkapi-D34IpGYT.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CfgGfFmv.js",revision:null}];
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
