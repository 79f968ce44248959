// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b709f9aefbb0"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DSQ9yrSQ.js",revision:null},{url:"assets/AdminPage-CqcfD7Sz.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-CMeX79Y4.js",revision:null},{url:"assets/AppSurface-mMnXCNly.js",revision:null},{url:"assets/AppearanceSection-Ci2CYvZq.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B825gg1M.css",revision:null},{url:"assets/AppsSection-BgHsCQIp.js",revision:null},{url:"assets/AssistantSection-DXrExKuI.js",revision:null},{url:"assets/AuditSection-BShUiGQB.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DKj3n2MS.js",revision:null},{url:"assets/Dialog-DqvEOC0o.js",revision:null},{url:"assets/DigestsSection-0HUa8TBw.js",revision:null},{url:"assets/DropPage-Dxxrojku.js",revision:null},{url:"assets/DuplicatesSection-gT16Z4x1.js",revision:null},{url:"assets/EncryptionSection-DVKJdkrd.js",revision:null},{url:"assets/FieldInput-JJvDhDZh.js",revision:null},{url:"assets/FilesPage-BY0mbccg.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-0hqLb5d4.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-CXXG6bs3.js",revision:null},{url:"assets/LinksSection-lDLkOUWx.js",revision:null},{url:"assets/LoginPage-DQwDOe2t.js",revision:null},{url:"assets/Notice-BbxXc9Yo.js",revision:null},{url:"assets/OncePassword-76GJ-S1I.js",revision:null},{url:"assets/PasswordNudge-eMASs_9S.js",revision:null},{url:"assets/PluginsSection-2_V_HMSm.css",revision:null},{url:"assets/PluginsSection-4uY4lPKr.js",revision:null},{url:"assets/PushSection-D9JOwc2J.js",revision:null},{url:"assets/ReplicationSection-CHrfntI1.js",revision:null},{url:"assets/RolesSection-FjCbOyZq.js",revision:null},{url:"assets/SearchSection-B51SlOV4.js",revision:null},{url:"assets/SettingsSection-D7Ougv5K.js",revision:null},{url:"assets/SharePage-C8lpbE5a.js",revision:null},{url:"assets/SignupPage-DaymBUfu.js",revision:null},{url:"assets/StoragesSection-D9lqRztH.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-T2lhX9-B.js",revision:null},{url:"assets/TemplatesSection-iVe7uLAv.js",revision:null},{url:"assets/TenantSection-CDHkqL9c.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-6TG9zQLX.js",revision:null},{url:"assets/ThumbnailsSection-DpRAenDj.js",revision:null},{url:"assets/TrashSection-BPuhdiZo.js",revision:null},{url:"assets/TypeIcon-CvltF9CL.js",revision:null},{url:"assets/UsageSection-I-w5Uv8I.js",revision:null},{url:"assets/UsersSection-CC1VBTBa.js",revision:null},{url:"assets/WebhooksSection-DaG2Xfu4.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BtlV-DxO.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-D0EZ4W4H.js",revision:null},{url:"assets/linkapi-Bz1mJFRM.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-B3bggOjq.js",revision:null}];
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
