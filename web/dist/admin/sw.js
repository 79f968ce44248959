// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"94a0d0565cbd"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DRRsD3RU.js",revision:null},{url:"assets/AdminPage-C4FFBV_o.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-B-ibzzDr.js",revision:null},{url:"assets/AppSurface-WzIPVY8K.js",revision:null},{url:"assets/AppearanceSection-Duwwyowk.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-2bXr58JZ.js",revision:null},{url:"assets/AppsSection-zmDGiKSq.css",revision:null},{url:"assets/AssistantSection-Dc27lrZH.js",revision:null},{url:"assets/AuditSection-BOyg3rCG.js",revision:null},{url:"assets/DashboardSection-CGXZa1fj.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-gwhcG6wY.js",revision:null},{url:"assets/DigestsSection-xBgeY8ox.js",revision:null},{url:"assets/DropPage-C16Fk7N6.js",revision:null},{url:"assets/DuplicatesSection-B8rJqy1J.js",revision:null},{url:"assets/EncryptionSection-SAOw6RYi.js",revision:null},{url:"assets/FieldInput-Bxw5Mbm2.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-DmPpqW6t.js",revision:null},{url:"assets/FilesPage-DTrpnha0.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-DRr5cWg_.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-B_cLT-95.js",revision:null},{url:"assets/LinksSection-DvOJG2DK.js",revision:null},{url:"assets/LoginPage-CiVvPVrp.js",revision:null},{url:"assets/Notice-WqxG9rl_.js",revision:null},{url:"assets/OncePassword-3FoOSpxD.js",revision:null},{url:"assets/PasswordNudge-j92lOwOU.js",revision:null},{url:"assets/PluginsSection-BVWWyfH2.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-38skzC0K.js",revision:null},{url:"assets/ReplicationSection-Cu2MBmdZ.js",revision:null},{url:"assets/RolesSection-aDkaMZEy.js",revision:null},{url:"assets/SearchSection-e_FrV79d.js",revision:null},{url:"assets/SettingsSection-BaWKBh5G.js",revision:null},{url:"assets/SharePage-adAcgAs_.js",revision:null},{url:"assets/SignupPage-Dx5R4AEg.js",revision:null},{url:"assets/StoragesSection-DzTBqDTq.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-DBaFiwNX.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-DNhr704d.js",revision:null},{url:"assets/TemplatesSection-CdJRbOqW.js",revision:null},{url:"assets/TenantSection-B2V-CMPw.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-B_2qHyKa.js",revision:null},{url:"assets/ThumbnailsSection-Dl1i_BKc.js",revision:null},{url:"assets/TrashSection-BdtVSaOE.js",revision:null},{url:"assets/TypeIcon-BTsx9ugu.js",revision:null},{url:"assets/UsageSection-CPZ0Yzxr.js",revision:null},{url:"assets/UsersSection-d3XYPjZ0.js",revision:null},{url:"assets/WebhooksSection-CjnZ2N8Q.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-Ccg9uFXn.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BWRK1mLl.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-CAevMYZe.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-D24aJntj.js",revision:null}];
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
