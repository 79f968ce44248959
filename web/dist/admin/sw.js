// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"fb75e8d1fa12"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-IL9YIPf2.js",revision:null},{url:"assets/AdminPage-C2fdGTUc.js",revision:null},{url:"assets/AdminRows-1nHfZQ6_.js",revision:null},{url:"assets/AppearanceSection-D5BgW7HS.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-v0CoaC7d.js",revision:null},{url:"assets/AssistantSection-C173PoTR.js",revision:null},{url:"assets/AuditSection-CPLAQ_Zb.js",revision:null},{url:"assets/Dialog-DYUzT46z.js",revision:null},{url:"assets/DigestsSection-C3WM84jV.js",revision:null},{url:"assets/DropPage-CX9TPN9k.js",revision:null},{url:"assets/DuplicatesSection-B9CwY_CF.js",revision:null},{url:"assets/EncryptionSection-Bp6Fpq_u.js",revision:null},{url:"assets/FieldInput-hBsiLszM.js",revision:null},{url:"assets/FilesPage-BA7UfqRQ.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-C8vzwCxQ.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BkHUIhYL.js",revision:null},{url:"assets/LinksSection-B9pmJj_M.js",revision:null},{url:"assets/LoginPage-BrNnBoDl.js",revision:null},{url:"assets/Notice-B1LKgeCw.js",revision:null},{url:"assets/OncePassword-D2DJENOR.js",revision:null},{url:"assets/PasswordNudge-CBT5kKqU.js",revision:null},{url:"assets/PushSection-CaWNsux-.js",revision:null},{url:"assets/ReplicationSection-vGUGgwRn.js",revision:null},{url:"assets/RolesSection-D1ziS2uA.js",revision:null},{url:"assets/SearchSection-DXP79biZ.js",revision:null},{url:"assets/SettingsSection-C_1grHNY.js",revision:null},{url:"assets/SharePage-9LsSU6PI.js",revision:null},{url:"assets/StoragesSection-CiB8MHop.js",revision:null},{url:"assets/TemplatesSection-NUbXqrOL.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-ypethmWh.js",revision:null},{url:"assets/TenantsSection-9E6qOWik.js",revision:null},{url:"assets/ThumbnailsSection-BBEtr8Fk.js",revision:null},{url:"assets/TrashSection-CIYVoZnK.js",revision:null},{url:"assets/TypeIcon-BCHoW9br.js",revision:null},{url:"assets/UsageSection-BXbUAgOO.js",revision:null},{url:"assets/UsersSection-DkcKma-y.js",revision:null},{url:"assets/WebhooksSection-BO5Oma5u.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-CmzHVTbN.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BJhVNyBe.css",revision:null},{url:"assets/index-k9Ba12ZA.js",revision:null},{url:"assets/linkapi-Dhjf9Gy1.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BnTMkULd.js",revision:null}];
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
