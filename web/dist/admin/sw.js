// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"5b8336a825cb"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-39_AUjnw.js",revision:null},{url:"assets/AdminPage-B7drvN1E.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-hRSpIbXY.js",revision:null},{url:"assets/AppSurface-mAr__9ri.js",revision:null},{url:"assets/AppearanceSection-CHzs8iL7.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-0_wjbHb2.js",revision:null},{url:"assets/AppsSection-BbENGEOr.css",revision:null},{url:"assets/AssistantSection-ChZLZSUp.js",revision:null},{url:"assets/AuditSection-BDMh9eIg.js",revision:null},{url:"assets/DashboardSection-CfVmorTP.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-DnR1pW31.js",revision:null},{url:"assets/DigestsSection-CpO056L2.js",revision:null},{url:"assets/DropPage-WHkpo6gm.js",revision:null},{url:"assets/DuplicatesSection-BfqfBksv.js",revision:null},{url:"assets/EncryptionSection-B8D1zAEZ.js",revision:null},{url:"assets/FieldInput-CoMQCMgO.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-CRSqcWzq.js",revision:null},{url:"assets/FilesPage-DPXtZDvC.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-s4JLrBC4.js",revision:null},{url:"assets/GroupsSection-DnAckKoV.js",revision:null},{url:"assets/LinksSection-K6fl0hoK.js",revision:null},{url:"assets/LoginPage-CujRS6yr.js",revision:null},{url:"assets/Notice-DrN6bSfd.js",revision:null},{url:"assets/OncePassword-Bii3triT.js",revision:null},{url:"assets/PasswordNudge-Dkov_uuS.js",revision:null},{url:"assets/PluginsSection-Cirh_nuD.css",revision:null},{url:"assets/PluginsSection-sIcvrsiN.js",revision:null},{url:"assets/PushSection-nI8hdxRH.js",revision:null},{url:"assets/ReplicationSection-CXz7XsOd.js",revision:null},{url:"assets/RolesSection-BRi_DtVo.js",revision:null},{url:"assets/SearchSection-D7ClFgAs.js",revision:null},{url:"assets/SettingsSection-BQMpyO9E.js",revision:null},{url:"assets/SharePage-DctgjBZv.js",revision:null},{url:"assets/SignupPage-BQ3j2tKk.js",revision:null},{url:"assets/StoragesSection-EYjaZUfW.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-Br5aDpZU.js",revision:null},{url:"assets/TemplatesSection-BkxbH1rD.js",revision:null},{url:"assets/TenantSection-B2BAvi9U.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-AptLsaS-.js",revision:null},{url:"assets/ThumbnailsSection-BU4YnEHS.js",revision:null},{url:"assets/TrashSection-bXMiaCiW.js",revision:null},{url:"assets/TypeIcon-C1FHHo37.js",revision:null},{url:"assets/UsageSection-BVvqI8k-.js",revision:null},{url:"assets/UsersSection-Dn2rmMQz.js",revision:null},{url:"assets/WebhooksSection-zDX-lTUa.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BCwC1fwF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BduVpY93.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-CjI_VzNI.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-w0CqHFSC.js",revision:null}];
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
