// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b3f7d3a4ba3f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection--d5ZD9nn.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminPage-mlIEYCoo.js",revision:null},{url:"assets/AdminRows-BgM0wqzP.js",revision:null},{url:"assets/AppSurface-BtV2T6hU.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-zG2lSa2-.js",revision:null},{url:"assets/AppsSection-BbENGEOr.css",revision:null},{url:"assets/AppsSection-CD85Ktlk.js",revision:null},{url:"assets/AssistantSection-B8Sk4EPl.js",revision:null},{url:"assets/AuditSection-jMykPXFP.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-HxLwoCwz.js",revision:null},{url:"assets/Dialog-tPxw-Itu.js",revision:null},{url:"assets/DigestsSection-0ndXHbCu.js",revision:null},{url:"assets/DropPage-BzhbNTpa.js",revision:null},{url:"assets/DuplicatesSection-CZlHLgKM.js",revision:null},{url:"assets/EncryptionSection-D44hk5b2.js",revision:null},{url:"assets/FieldInput-CeHUq7wE.js",revision:null},{url:"assets/FileTypePlaces-BjOiiJZd.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FilesPage-CxZpKWQa.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-ZYLRMv7J.js",revision:null},{url:"assets/GroupsSection-BpP7V1he.js",revision:null},{url:"assets/LinksSection-CaYIY6xt.js",revision:null},{url:"assets/LoginPage-DojUtwh2.js",revision:null},{url:"assets/Notice-HZWHT2yX.js",revision:null},{url:"assets/OncePassword-5jpfRHcP.js",revision:null},{url:"assets/PasswordNudge-Cgddl8Na.js",revision:null},{url:"assets/PluginsSection-BJ4eU1E8.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-wNOcr3_v.js",revision:null},{url:"assets/ReplicationSection-C-7VGkx6.js",revision:null},{url:"assets/RolesSection-G3Gufx2W.js",revision:null},{url:"assets/SearchSection-z5H9H1WW.js",revision:null},{url:"assets/SettingsSection-Ct7-Y2Kl.js",revision:null},{url:"assets/SharePage-Bd292zTT.js",revision:null},{url:"assets/SignupPage-DGF6dyil.js",revision:null},{url:"assets/StoragesSection-5iYXJadf.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-fl52cjFW.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-WQvtm88N.js",revision:null},{url:"assets/TemplatesSection-BgQsjMln.js",revision:null},{url:"assets/TenantSection-D2HnAcQK.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-VcFZur2l.js",revision:null},{url:"assets/ThumbnailsSection-BicknYfc.js",revision:null},{url:"assets/TrashSection-DdYZl-n6.js",revision:null},{url:"assets/TypeIcon-BEYWk4UQ.js",revision:null},{url:"assets/UsageSection-BwkyK2NP.js",revision:null},{url:"assets/UsersSection-24eSnR_f.js",revision:null},{url:"assets/WebhooksSection-BOcfwlAN.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DP7g0teW.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-CJzkfuF8.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-Be4UhHkT.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-Dcrg2-P_.js",revision:null}];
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
