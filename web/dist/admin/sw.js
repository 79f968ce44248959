// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"982a39e0682d"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-HxkLfHOg.js",revision:null},{url:"assets/AdminPage-D89g0cBu.js",revision:null},{url:"assets/AppearanceSection-5EdqxWWA.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CecHU8W3.js",revision:null},{url:"assets/DigestsSection-BVQ5BCt5.js",revision:null},{url:"assets/DropPage-D18NrtpG.js",revision:null},{url:"assets/DuplicatesSection-CrIXtNEA.js",revision:null},{url:"assets/FieldInput-Ca0CGLWI.js",revision:null},{url:"assets/FilesPage-C3Wp7BFp.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BCp22JoZ.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-CTgKYYji.js",revision:null},{url:"assets/LinksSection-C3HzrUlM.js",revision:null},{url:"assets/LoginPage-BTjELiHk.js",revision:null},{url:"assets/Notice-DVLTKR4e.js",revision:null},{url:"assets/OncePassword-Cl-P29K-.js",revision:null},{url:"assets/PushSection-pp8TAxRr.js",revision:null},{url:"assets/ReplicationSection-Csht9Ox8.js",revision:null},{url:"assets/RolesSection-BWyM4NuA.js",revision:null},{url:"assets/SearchSection-DN_bKSR7.js",revision:null},{url:"assets/SettingsSection-Dw0nZ8lc.js",revision:null},{url:"assets/SharePage-C6DWUZNY.js",revision:null},{url:"assets/StoragesSection-DRYE0qD4.js",revision:null},{url:"assets/TemplatesSection-DdSRN3oR.js",revision:null},{url:"assets/TenantSection--wazml6E.js",revision:null},{url:"assets/TenantSection-CzXxOcjO.css",revision:null},{url:"assets/TenantsSection-CCBfL9A_.js",revision:null},{url:"assets/ThumbnailsSection-CvXmsqU8.js",revision:null},{url:"assets/TrashSection-Dl26EvJV.js",revision:null},{url:"assets/TypeIcon-U7hB_kvi.js",revision:null},{url:"assets/UserMenu-98aPeC8R.js",revision:null},{url:"assets/UsersSection-pXHsfwsm.js",revision:null},{url:"assets/WebhooksSection-DwlRkK92.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CTHGRwaK.css",revision:null},{url:"assets/index-DBDOHKvu.js",revision:null},{url:"assets/linkapi-G3Y4NUMp.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-ONwGikdU.js",revision:null}];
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
