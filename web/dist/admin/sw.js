// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"734815b767aa"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Byj8ewpV.js",revision:null},{url:"assets/AdminPage-BJOuCtZR.js",revision:null},{url:"assets/AppearanceSection-BxTNgJlN.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DHy7VXr1.js",revision:null},{url:"assets/DigestsSection-ZeXT_6D7.js",revision:null},{url:"assets/DropPage-Bp8x4RDr.js",revision:null},{url:"assets/DuplicatesSection-DwbXZWD6.js",revision:null},{url:"assets/FieldInput-CpdBE-vO.js",revision:null},{url:"assets/FilesPage-Bl_-ZwT7.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GrantsSection-DQdxgSB5.js",revision:null},{url:"assets/GroupsSection-DarPRvcS.js",revision:null},{url:"assets/LinksSection-BMdHIzn4.js",revision:null},{url:"assets/LoginPage-Dq8ZH-dr.js",revision:null},{url:"assets/Notice-aopBH0Y5.js",revision:null},{url:"assets/OncePassword-DvO3-9GI.js",revision:null},{url:"assets/PushSection-B9kZToTR.js",revision:null},{url:"assets/ReplicationSection-BsIrZ0QE.js",revision:null},{url:"assets/RolesSection-XiCEoeXI.js",revision:null},{url:"assets/SearchSection-YB3_zWLt.js",revision:null},{url:"assets/SettingsSection-BmLnRs4e.js",revision:null},{url:"assets/SharePage-DfeNlh_F.js",revision:null},{url:"assets/StoragesSection-CDPLYgjr.js",revision:null},{url:"assets/TemplatesSection-dFB92dPS.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantSection-DEmsPO3e.js",revision:null},{url:"assets/TenantsSection-BQt3uNfC.js",revision:null},{url:"assets/ThumbnailsSection-0zbEOUTZ.js",revision:null},{url:"assets/TrashSection-MQ_bfWxM.js",revision:null},{url:"assets/TypeIcon-CCDfIgQA.js",revision:null},{url:"assets/UserMenu-4GokvYHg.js",revision:null},{url:"assets/UsersSection-DYAdOVrd.js",revision:null},{url:"assets/WebhooksSection-DSn14ONP.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BYUWjzwk.js",revision:null},{url:"assets/index-m4Dl1pke.css",revision:null},{url:"assets/linkapi-X9Eh1xH-.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-ByTnVdAu.js",revision:null}];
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
