// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b2fdab6817cd"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CBmZRY5Z.js",revision:null},{url:"assets/AdminPage-DV42s-nd.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-BgM0zNH2.js",revision:null},{url:"assets/AppSurface-AmFLbndk.js",revision:null},{url:"assets/AppearanceSection-CnLcIobn.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-B9Gohpp3.js",revision:null},{url:"assets/AppsSection-BQvUm9a9.css",revision:null},{url:"assets/AssistantSection-DqpiT9aS.js",revision:null},{url:"assets/AuditSection-5fr651_d.js",revision:null},{url:"assets/DashboardSection-BaxQAAKq.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-LnjsEnDj.js",revision:null},{url:"assets/DigestsSection-28G4nV5Q.js",revision:null},{url:"assets/DropPage-CIgrxkQV.js",revision:null},{url:"assets/DuplicatesSection-CqQlI9Gp.js",revision:null},{url:"assets/EncryptionSection-7eFj6NpR.js",revision:null},{url:"assets/FieldInput-DU-lwl_u.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-CayRAiUb.js",revision:null},{url:"assets/FilesPage-DwKttJfM.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-g8tjxD6i.js",revision:null},{url:"assets/GroupsSection-BCyS8cBu.js",revision:null},{url:"assets/LinksSection-C2S_cLcH.js",revision:null},{url:"assets/LoginPage-DHAMJOhm.js",revision:null},{url:"assets/Notice-C7KNoGYU.js",revision:null},{url:"assets/OncePassword-DEvowE-x.js",revision:null},{url:"assets/PasswordNudge-BmI4g8BD.js",revision:null},{url:"assets/PluginsSection-Bv2B_pPh.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-fMSBzkv4.js",revision:null},{url:"assets/ReplicationSection-BfUfQSUp.js",revision:null},{url:"assets/RolesSection-Ci2kEFxD.js",revision:null},{url:"assets/SearchSection-CKVhdVfy.js",revision:null},{url:"assets/SettingsSection-BjqF_G7k.js",revision:null},{url:"assets/SharePage-Bktr6-ut.js",revision:null},{url:"assets/SignupPage-Eg1IBuZo.js",revision:null},{url:"assets/StoragesSection-eMeWFf9h.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-DR4iepdQ.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-aynQwjWZ.js",revision:null},{url:"assets/TemplatesSection-CxVvafs0.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantSection-_BY30Wrg.js",revision:null},{url:"assets/TenantsSection-CI2dpLUF.js",revision:null},{url:"assets/ThumbnailsSection-OidHNMoa.js",revision:null},{url:"assets/TrashSection-D1UzDekg.js",revision:null},{url:"assets/TypeIcon-CWv6ajYw.js",revision:null},{url:"assets/UsageSection-CikmnEW_.js",revision:null},{url:"assets/UsersSection-DIzXSNcq.js",revision:null},{url:"assets/WebhooksSection-wbO-0QjJ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-BulNX-Xw.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-CpjXoOcp.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-BZsiIkZo.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-x0nnkd71.js",revision:null}];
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
