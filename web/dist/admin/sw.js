// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0964a6042e3f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-0yjKPoXl.js",revision:null},{url:"assets/AdminPage-8xNWy-7L.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-BJlyywlP.js",revision:null},{url:"assets/AppSurface-lJ7Nh7EE.js",revision:null},{url:"assets/AppearanceSection-DNU2tnXb.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-CFyhk3dJ.js",revision:null},{url:"assets/AppsSection-zmDGiKSq.css",revision:null},{url:"assets/AssistantSection-D5syy8Bh.js",revision:null},{url:"assets/AuditSection-BWq8uafV.js",revision:null},{url:"assets/DashboardSection-CfvNum3H.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-B6yE_dqy.js",revision:null},{url:"assets/DigestsSection-Cwj0NHCY.js",revision:null},{url:"assets/DropPage-CSbZA57P.js",revision:null},{url:"assets/DuplicatesSection-4DQanPvE.js",revision:null},{url:"assets/EncryptionSection-BQFPDBvA.js",revision:null},{url:"assets/FieldInput-S9aOOKR0.js",revision:null},{url:"assets/FileTypePlaces-C3Xmgbo1.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FilesPage-BXA4Mybq.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-D6FeMjRX.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-B6nxiywc.js",revision:null},{url:"assets/LinksSection-BJZf-mz8.js",revision:null},{url:"assets/LoginPage-D55vLm_v.js",revision:null},{url:"assets/Notice-BzZZiS_i.js",revision:null},{url:"assets/OncePassword-WG9SMxfA.js",revision:null},{url:"assets/PasswordNudge-DV7NXkuF.js",revision:null},{url:"assets/PluginsSection-B6U-IuCn.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-CQ7sIdhu.js",revision:null},{url:"assets/ReplicationSection-BpV9UcNU.js",revision:null},{url:"assets/RolesSection-CiGN1y3F.js",revision:null},{url:"assets/SearchSection-BUk_LvZ5.js",revision:null},{url:"assets/SettingsSection-CjaDF6ah.js",revision:null},{url:"assets/SharePage-B-gBK6aY.js",revision:null},{url:"assets/SignupPage-BqZera-P.js",revision:null},{url:"assets/StoragesSection-CHf7ZmXu.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-Bv2X4CHY.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-BlnD99lQ.js",revision:null},{url:"assets/TemplatesSection-CTv-6z7W.js",revision:null},{url:"assets/TenantSection-DINf-J5p.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-DlxmP8GG.js",revision:null},{url:"assets/ThumbnailsSection-Z_hngGGG.js",revision:null},{url:"assets/TrashSection-BMmI1MUy.js",revision:null},{url:"assets/TypeIcon-BCbOPct2.js",revision:null},{url:"assets/UsageSection-DHeDtv1R.js",revision:null},{url:"assets/UsersSection-BMb5yDSr.js",revision:null},{url:"assets/WebhooksSection-CHlFODtf.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-D6e3C0G1.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-CLY8OqnX.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-Ct6y21sm.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CvOhtC3Q.js",revision:null}];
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
