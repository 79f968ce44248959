// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"1c3db23e99a9"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BUNapnEG.js",revision:null},{url:"assets/AdminPage-Daen0Nh8.js",revision:null},{url:"assets/AdminRows-CKorMXZx.js",revision:null},{url:"assets/AppearanceSection-8qyGbK1v.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B8gum4If.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AssistantSection-fTiBx9A6.js",revision:null},{url:"assets/AuditSection-DaYTvKo7.js",revision:null},{url:"assets/Dialog-WEWm2erW.js",revision:null},{url:"assets/DigestsSection-7lGpEd-Q.js",revision:null},{url:"assets/DropPage-gE5Z6kAb.js",revision:null},{url:"assets/DuplicatesSection-DAI959Gs.js",revision:null},{url:"assets/EncryptionSection-CCaO7NtQ.js",revision:null},{url:"assets/FieldInput-BrUmlvjd.js",revision:null},{url:"assets/FilesPage-YOYuh_K_.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BEGcydis.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-C1IcyX1g.js",revision:null},{url:"assets/LinksSection-qzsBs6J5.js",revision:null},{url:"assets/LoginPage-Bfjo0f5X.js",revision:null},{url:"assets/Notice-8L8YwYBz.js",revision:null},{url:"assets/OncePassword-DUwYI21f.js",revision:null},{url:"assets/PasswordNudge-DQaXoWlW.js",revision:null},{url:"assets/PushSection-BtIlOW8G.js",revision:null},{url:"assets/ReplicationSection-dBINZS5B.js",revision:null},{url:"assets/RolesSection-CbA1-8MZ.js",revision:null},{url:"assets/SearchSection-Cl3-fCpk.js",revision:null},{url:"assets/SettingsSection-OxRbD-C_.js",revision:null},{url:"assets/SharePage-DQm1x9Ss.js",revision:null},{url:"assets/StoragesSection-CfYgrZNR.js",revision:null},{url:"assets/TemplatesSection-BHoH4v7D.js",revision:null},{url:"assets/TenantSection-B_wYizQx.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-Ds00dsKv.js",revision:null},{url:"assets/ThumbnailsSection-DBz_dc1J.js",revision:null},{url:"assets/TrashSection-BuSHNnPB.js",revision:null},{url:"assets/TypeIcon-C1Xo8bca.js",revision:null},{url:"assets/UsageSection-CgkStLx8.js",revision:null},{url:"assets/UsersSection-negKFNi_.js",revision:null},{url:"assets/WebhooksSection-D0mzATF_.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DCFUVbi3.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-B54FYGBN.css",revision:null},{url:"assets/index-mUjsurl-.js",revision:null},{url:"assets/linkapi-DTIPQteO.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-IXpWdp3F.js",revision:null}];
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
