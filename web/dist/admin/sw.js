// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b57cc5710022"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DM5pvl84.js",revision:null},{url:"assets/AdminPage-D3JDmlrO.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-xrhwo6KE.js",revision:null},{url:"assets/AppSurface-3iCbjxQ4.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-wpMDqGAW.js",revision:null},{url:"assets/AppsSection-DTXu0eHw.js",revision:null},{url:"assets/AppsSection-zmDGiKSq.css",revision:null},{url:"assets/AssistantSection-DhnTzr4P.js",revision:null},{url:"assets/AuditSection-CZfrthKs.js",revision:null},{url:"assets/DashboardSection-BB9ws7Us.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-QF-elRxR.js",revision:null},{url:"assets/DigestsSection-BJPZn8rN.js",revision:null},{url:"assets/DropPage-D2qr4iKr.js",revision:null},{url:"assets/DuplicatesSection-B9N5JAHX.js",revision:null},{url:"assets/EncryptionSection-CRkiKGN7.js",revision:null},{url:"assets/FieldInput-CHE-53pz.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-be1l4W2X.js",revision:null},{url:"assets/FilesPage-Dlj-Q4iL.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-C-TUV-05.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BgiNxMkW.js",revision:null},{url:"assets/LinksSection-Bd_6Shbu.js",revision:null},{url:"assets/LoginPage-ChgeiWxi.js",revision:null},{url:"assets/Notice-CXAzDS9I.js",revision:null},{url:"assets/OncePassword-Dk_MCxZc.js",revision:null},{url:"assets/PasswordNudge-Cmgpjs4L.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PluginsSection-xTs0_axR.js",revision:null},{url:"assets/PushSection-DwMI7v5r.js",revision:null},{url:"assets/ReplicationSection-D0cPh6K5.js",revision:null},{url:"assets/RolesSection-Dtu6i4_x.js",revision:null},{url:"assets/SearchSection-ufZ2uCHf.js",revision:null},{url:"assets/SettingsSection-VrIxeyxl.js",revision:null},{url:"assets/SharePage-BpEke1_D.js",revision:null},{url:"assets/SignupPage-XQE8mtEL.js",revision:null},{url:"assets/StoragesSection-DvGePJ-M.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-D5xFwcme.js",revision:null},{url:"assets/SystemSection--N32b7bn.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/TemplatesSection-bIR-lgh_.js",revision:null},{url:"assets/TenantSection-Bsfw0Z2o.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-lczjpsIu.js",revision:null},{url:"assets/ThumbnailsSection-DSUFxb7D.js",revision:null},{url:"assets/TrashSection-TlC7JZau.js",revision:null},{url:"assets/TypeIcon-TZRABdw7.js",revision:null},{url:"assets/UsageSection-BZldPYK0.js",revision:null},{url:"assets/UsersSection-D9gQUsCR.js",revision:null},{url:"assets/WebhooksSection-BZ_B3w_a.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-FOvyFXGq.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BKLPyEj4.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-CIXSlByd.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BhUsauM6.js",revision:null}];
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
