// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"4e63aa61af73"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-wzQBr7Uu.js",revision:null},{url:"assets/AdminPage-CD3tlYhl.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-BrppCLyE.js",revision:null},{url:"assets/AppSurface-B_sKqsqt.js",revision:null},{url:"assets/AppearanceSection-BRCDcb6i.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-CHsEbboX.css",revision:null},{url:"assets/AppsSection-D1HgQV2r.js",revision:null},{url:"assets/AssistantSection-BElIqseM.js",revision:null},{url:"assets/AuditSection-9ydNdrZ0.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-qKC3xRT0.js",revision:null},{url:"assets/Dialog-j4TlmAkK.js",revision:null},{url:"assets/DigestsSection-Bcll0x8w.js",revision:null},{url:"assets/DropPage-0kbTpCAl.js",revision:null},{url:"assets/DuplicatesSection-CdTclvoK.js",revision:null},{url:"assets/EncryptionSection-CYECIpSj.js",revision:null},{url:"assets/FieldInput-CNpA8Jb4.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-wMCx-ffZ.js",revision:null},{url:"assets/GrantsSection-CyJ6RoiI.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-CuiOZkvR.js",revision:null},{url:"assets/LinksSection-CvgNp3kt.js",revision:null},{url:"assets/LoginPage-cvNpCdx7.js",revision:null},{url:"assets/Notice-s55r8X-m.js",revision:null},{url:"assets/OncePassword-ruVv-PAw.js",revision:null},{url:"assets/PasswordNudge-Mpvgv0Ec.js",revision:null},{url:"assets/PluginsSection-CSx1tNVa.css",revision:null},{url:"assets/PluginsSection-OJW3KSUB.js",revision:null},{url:"assets/PushSection-i7zl2q5G.js",revision:null},{url:"assets/ReplicationSection-DY3CgGU1.js",revision:null},{url:"assets/RolesSection-BeurklGa.js",revision:null},{url:"assets/SearchSection-BGgaAm4o.js",revision:null},{url:"assets/SettingsSection-eyLXZeP9.js",revision:null},{url:"assets/SharePage-vf8yNkEc.js",revision:null},{url:"assets/SignupPage-BlFXzor4.js",revision:null},{url:"assets/StoragesSection--_2DK4D2.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-Dyl4oaYX.js",revision:null},{url:"assets/TemplatesSection-CUM95jXG.js",revision:null},{url:"assets/TenantSection-DOrwWYBk.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-D6bvM32e.js",revision:null},{url:"assets/ThumbnailsSection-DO3n-3fY.js",revision:null},{url:"assets/TrashSection-CSKgQmYv.js",revision:null},{url:"assets/UsageSection-DZfX53BL.js",revision:null},{url:"assets/UsersSection-BVU6Sx0Q.js",revision:null},{url:"assets/WebhooksSection-CskhMxtX.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DHNJDlSb.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/index-COkX328N.js",revision:null},{url:"assets/linkapi-DmCeDPY7.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-CNe_4U2D.js",revision:null}];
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
