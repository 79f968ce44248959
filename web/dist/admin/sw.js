// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"279f7d5c0f06"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-B2sGv2Hf.js",revision:null},{url:"assets/AdminPage-Dwuh-63t.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-DCOW7u34.js",revision:null},{url:"assets/AppSurface-BWfJEWwG.js",revision:null},{url:"assets/AppearanceSection-CdZ3JLGx.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-CaBXIcDA.js",revision:null},{url:"assets/AppsSection-zmDGiKSq.css",revision:null},{url:"assets/AssistantSection-Drz37ug-.js",revision:null},{url:"assets/AuditSection-CPrjwL9E.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DKDcstbo.js",revision:null},{url:"assets/Dialog-DTerAwIh.js",revision:null},{url:"assets/DigestsSection-Bb94OXs3.js",revision:null},{url:"assets/DropPage-DWdc072I.js",revision:null},{url:"assets/DuplicatesSection-DPIvJ1L_.js",revision:null},{url:"assets/EncryptionSection-aHibtWfI.js",revision:null},{url:"assets/FieldInput-Cqn1addV.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-lRe0c1-z.js",revision:null},{url:"assets/FilesPage-DraWSvwG.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-fPuq3VH3.js",revision:null},{url:"assets/GroupsSection-Ca2nY0Et.js",revision:null},{url:"assets/LinksSection-BBR9gUFL.js",revision:null},{url:"assets/LoginPage-C1rPNv7S.js",revision:null},{url:"assets/Notice-BqQH5O3o.js",revision:null},{url:"assets/OncePassword-tdTGVg7F.js",revision:null},{url:"assets/PasswordNudge-TAJZu_YW.js",revision:null},{url:"assets/PluginsSection-BknCmEIC.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-DeHbufVd.js",revision:null},{url:"assets/ReplicationSection-B11eBQ96.js",revision:null},{url:"assets/RolesSection-BEXlyp5G.js",revision:null},{url:"assets/SearchSection-B6k0Lm3e.js",revision:null},{url:"assets/SettingsSection-DeGShSrK.js",revision:null},{url:"assets/SharePage-BXrOiVdQ.js",revision:null},{url:"assets/SignupPage-Bgs0kC_t.js",revision:null},{url:"assets/StoragesSection-B7qw5aPG.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-DN7Asp09.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-jduOBuyD.js",revision:null},{url:"assets/TemplatesSection-DOF9Vj6Z.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantSection-wO3O138_.js",revision:null},{url:"assets/TenantsSection-C0L6wc04.js",revision:null},{url:"assets/ThumbnailsSection-5vPfQYRh.js",revision:null},{url:"assets/TrashSection-B5dcJSXy.js",revision:null},{url:"assets/TypeIcon-DcBatCw6.js",revision:null},{url:"assets/UsageSection-ClUUhWI6.js",revision:null},{url:"assets/UsersSection-vEWO7PkQ.js",revision:null},{url:"assets/WebhooksSection-Cr2cZTXz.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-C0fCZNq6.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BVEuROLE.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-BJVsT7zE.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BuvJfFoX.js",revision:null}];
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
