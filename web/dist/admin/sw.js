// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"65ed1a972a9d"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-p92f4Z_f.js",revision:null},{url:"assets/AdminPage-BpsBj6O3.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-_CQeqy8G.js",revision:null},{url:"assets/AppSurface-CLSjtr3W.js",revision:null},{url:"assets/AppearanceSection-DW-kdmLr.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-8liblJLI.js",revision:null},{url:"assets/AppsSection-Qel6lEwZ.css",revision:null},{url:"assets/AssistantSection-Ja5g-069.js",revision:null},{url:"assets/AuditSection-D0P8Ha4L.js",revision:null},{url:"assets/DashboardSection-BakKFyWH.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-zjc5OyI4.js",revision:null},{url:"assets/DigestsSection-B8I_iFWB.js",revision:null},{url:"assets/DropPage-88Bt9NXn.js",revision:null},{url:"assets/DuplicatesSection-CUbaU19B.js",revision:null},{url:"assets/EncryptionSection-D4c2KSrn.js",revision:null},{url:"assets/FieldInput-CCENyiZp.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-DL8ckobO.js",revision:null},{url:"assets/FilesPage-DfuTibT3.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-rj6t7fh5.js",revision:null},{url:"assets/GroupsSection-DtUWFYcD.js",revision:null},{url:"assets/LinksSection-EYSer2Wd.js",revision:null},{url:"assets/LoginPage-B2EuArJQ.js",revision:null},{url:"assets/Notice-BuXp2a8Q.js",revision:null},{url:"assets/OncePassword-D7tCUxEI.js",revision:null},{url:"assets/PasswordNudge-D6KsC9Bi.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PluginsSection-rmCZf1nF.js",revision:null},{url:"assets/PushSection-jVevJc8b.js",revision:null},{url:"assets/ReplicationSection-Cenf-epA.js",revision:null},{url:"assets/RolesSection-cAI4s2bi.js",revision:null},{url:"assets/SearchSection-QoPhpyCP.js",revision:null},{url:"assets/SettingsSection-0seSgrOf.js",revision:null},{url:"assets/SharePage-BauW2IAB.js",revision:null},{url:"assets/SignupPage-DMKC_tLR.js",revision:null},{url:"assets/StoragesSection-DGuaUJ1-.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-CAldvQ8v.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-CvMe-P9v.js",revision:null},{url:"assets/TemplatesSection-068d_8Wm.js",revision:null},{url:"assets/TenantSection-C0A10DGh.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-Dx9G0waC.js",revision:null},{url:"assets/ThumbnailsSection-CWFijlu5.js",revision:null},{url:"assets/TrashSection-D73moDL1.js",revision:null},{url:"assets/TypeIcon-TekO5Ln3.js",revision:null},{url:"assets/UsageSection-B6GAiquM.js",revision:null},{url:"assets/UsersSection-DHqYJcm9.js",revision:null},{url:"assets/WebhooksSection-BFFynHam.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-C9HECa2M.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BhHo0SXi.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-BJBRFxvi.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-D9ajGawc.js",revision:null}];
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
