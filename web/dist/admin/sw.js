// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"5eb1ba14e43f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Dzcs0eqT.js",revision:null},{url:"assets/AdminPage-EoWIkDdo.js",revision:null},{url:"assets/AppearanceSection-D49ccOSK.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Bzh6s2I1.js",revision:null},{url:"assets/DigestsSection-mrOEpN1P.js",revision:null},{url:"assets/DropPage-D1FHx2aI.js",revision:null},{url:"assets/DuplicatesSection-CIemHGtr.js",revision:null},{url:"assets/FieldInput-CgbAPpNy.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-ffuK-_Nr.js",revision:null},{url:"assets/GrantsSection-CtBHUmfQ.css",revision:null},{url:"assets/GrantsSection-DyiEVEgG.js",revision:null},{url:"assets/GroupsSection-tcONKPLE.js",revision:null},{url:"assets/LinksSection-FulqAHOW.js",revision:null},{url:"assets/LoginPage-DKnAKcoG.js",revision:null},{url:"assets/Notice-CxqxA8Tg.js",revision:null},{url:"assets/OncePassword-CK4vdZsC.js",revision:null},{url:"assets/PushSection-vC5JE3Se.js",revision:null},{url:"assets/ReplicationSection-CR3gNTYh.js",revision:null},{url:"assets/RolesSection-DuukQMh9.js",revision:null},{url:"assets/SearchSection-CsogDIta.js",revision:null},{url:"assets/SettingsSection-BW4jQwxd.js",revision:null},{url:"assets/SharePage-Dz1AP5FY.js",revision:null},{url:"assets/StoragesSection-D8dJ1Vzv.js",revision:null},{url:"assets/TemplatesSection-0wRaedkA.js",revision:null},{url:"assets/TenantSection-BO8nC5Zs.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantsSection-D5LpxRN8.js",revision:null},{url:"assets/ThumbnailsSection-Cn2D618N.js",revision:null},{url:"assets/TrashSection-Bts2TjzL.js",revision:null},{url:"assets/TypeIcon-BRkMEUA2.js",revision:null},{url:"assets/UserMenu-CQxC-IIg.js",revision:null},{url:"assets/UsersSection-cvSzOHvi.js",revision:null},{url:"assets/WebhooksSection-CbDpIVmZ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CZ3-H340.js",revision:null},{url:"assets/index-m4Dl1pke.css",revision:null},{url:"assets/linkapi-BTEk1SNM.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-DnWZsvBW.js",revision:null}];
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
