// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"ca6e13b65e92"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BRLbTsHF.js",revision:null},{url:"assets/AdminPage-CHgR67vq.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-eDUFqcQw.js",revision:null},{url:"assets/AppearanceSection-CrPFYAp9.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B1z6Gye7.css",revision:null},{url:"assets/AppsSection-DU2DS6AM.js",revision:null},{url:"assets/AssistantSection-UkT00tho.js",revision:null},{url:"assets/AuditSection-BDh5sURN.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DTlkFch2.js",revision:null},{url:"assets/Dialog-BRLaVAFw.js",revision:null},{url:"assets/DigestsSection-DN8WHc7x.js",revision:null},{url:"assets/DropPage-CunQ5pVA.js",revision:null},{url:"assets/DuplicatesSection-C8gzKM02.js",revision:null},{url:"assets/EncryptionSection-Cuti8fMJ.js",revision:null},{url:"assets/FieldInput-DPM5hO_t.js",revision:null},{url:"assets/FilesPage-ZG3Jd1j7.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Cxtturz-.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-C8gg7DiE.js",revision:null},{url:"assets/LinksSection-DIstu1WJ.js",revision:null},{url:"assets/LoginPage-BvWiRlNc.js",revision:null},{url:"assets/Notice-C5YW26UH.js",revision:null},{url:"assets/OncePassword-7evsYIOY.js",revision:null},{url:"assets/PasswordNudge-D-CTGbcb.js",revision:null},{url:"assets/PluginsSection-B28mGvyy.js",revision:null},{url:"assets/PluginsSection-M7lcdaCl.css",revision:null},{url:"assets/PushSection-DLpxwOja.js",revision:null},{url:"assets/ReplicationSection-DP8Bmuqw.js",revision:null},{url:"assets/RolesSection-B0xsz0fG.js",revision:null},{url:"assets/SearchSection-DQvHUB1_.js",revision:null},{url:"assets/SettingsSection-DLEzeFLK.js",revision:null},{url:"assets/SharePage-B0uX-pVy.js",revision:null},{url:"assets/SignupPage-DuPl2-MD.js",revision:null},{url:"assets/StoragesSection-CzqJzXOy.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-DroVIa5a.js",revision:null},{url:"assets/TemplatesSection-B7A3KbVG.js",revision:null},{url:"assets/TenantSection-B5sbX9e8.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-D2RxuBs_.js",revision:null},{url:"assets/ThumbnailsSection-CiqNatMW.js",revision:null},{url:"assets/TrashSection-DaLJx7Kn.js",revision:null},{url:"assets/TypeIcon-DWKskR8_.js",revision:null},{url:"assets/UsageSection-B3ReaiwJ.js",revision:null},{url:"assets/UsersSection-ZaNVfW4m.js",revision:null},{url:"assets/WebhooksSection-DjWRCaRw.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BJ6bS-sP.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BNPch7g8.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-BO2c-Ukz.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CdThZkxA.js",revision:null}];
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
