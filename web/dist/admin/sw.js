// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"778a5e6eb5c4"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-wzWjK6HM.js",revision:null},{url:"assets/AdminPage-CxmhD5_R.js",revision:null},{url:"assets/AdminRows-CNRgAyLE.js",revision:null},{url:"assets/AppearanceSection-Cnu91MR6.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BoTy2b8o.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AssistantSection-D737zvsA.js",revision:null},{url:"assets/AuditSection-BjyWKlvu.js",revision:null},{url:"assets/Dialog-3N8REfEq.js",revision:null},{url:"assets/DigestsSection-B4AX3EvK.js",revision:null},{url:"assets/DropPage-D2LsWNMK.js",revision:null},{url:"assets/DuplicatesSection-Dv0Z8mcH.js",revision:null},{url:"assets/EncryptionSection-r64idhY0.js",revision:null},{url:"assets/FieldInput-DiAV6zoW.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-aoE0SxsF.js",revision:null},{url:"assets/GrantsSection-Br3oL5FO.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-v234UVMX.js",revision:null},{url:"assets/LinksSection-B9G-5rvI.js",revision:null},{url:"assets/LoginPage--5LZN_Zu.js",revision:null},{url:"assets/Notice-DzuJs6Ho.js",revision:null},{url:"assets/OncePassword-BMmSQR6u.js",revision:null},{url:"assets/PasswordNudge-C-GA9BDU.js",revision:null},{url:"assets/PushSection-3RxfAJPc.js",revision:null},{url:"assets/ReplicationSection-yPggyC-c.js",revision:null},{url:"assets/RolesSection-JDalDQBd.js",revision:null},{url:"assets/SearchSection-Ds80m76e.js",revision:null},{url:"assets/SettingsSection-CiG2YljI.js",revision:null},{url:"assets/SharePage-Brfd4qkA.js",revision:null},{url:"assets/StoragesSection-IaCaDOfk.js",revision:null},{url:"assets/TemplatesSection-Bhmrsake.js",revision:null},{url:"assets/TenantSection-DL1RWhbI.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-DLVXenXc.js",revision:null},{url:"assets/ThumbnailsSection-CVWBV7o8.js",revision:null},{url:"assets/TrashSection-tq27bRZW.js",revision:null},{url:"assets/TypeIcon-RgveuxbM.js",revision:null},{url:"assets/UsageSection-BVC9lWAc.js",revision:null},{url:"assets/UsersSection-BL1Hq2kA.js",revision:null},{url:"assets/WebhooksSection-B72o3ovx.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-CGzGIT6k.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-B54FYGBN.css",revision:null},{url:"assets/index-BBJvLAB4.js",revision:null},{url:"assets/linkapi-yf7AR3FD.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-DSiQRlow.js",revision:null}];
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
