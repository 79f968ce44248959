// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"99493ca09eb8"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-J8clCCb-.js",revision:null},{url:"assets/AdminPage-NQnYn-qj.js",revision:null},{url:"assets/AdminRows-CUtkhj6C.js",revision:null},{url:"assets/AppearanceSection-Dd0zKoEp.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BgAG7HNE.js",revision:null},{url:"assets/DigestsSection-BVZI6rdA.js",revision:null},{url:"assets/DropPage-dARBVPTd.js",revision:null},{url:"assets/DuplicatesSection-DdZN5k7y.js",revision:null},{url:"assets/FieldInput-DgVPMWf6.js",revision:null},{url:"assets/FilesPage-B6BgDeZU.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CBLLF6hV.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-bbfdIwsL.js",revision:null},{url:"assets/LinksSection-CP-kcSYw.js",revision:null},{url:"assets/LoginPage-BJZiZJh4.js",revision:null},{url:"assets/Notice-C5nZde3U.js",revision:null},{url:"assets/OncePassword-CD8V64ha.js",revision:null},{url:"assets/PushSection-D5oI1dvn.js",revision:null},{url:"assets/ReplicationSection-fewN3eU5.js",revision:null},{url:"assets/RolesSection-BQQ8WldL.js",revision:null},{url:"assets/SearchSection-DUcJbro0.js",revision:null},{url:"assets/SettingsSection-CzwvafQ_.js",revision:null},{url:"assets/SharePage-DU9bglWp.js",revision:null},{url:"assets/StoragesSection-D0sLLcl6.js",revision:null},{url:"assets/TemplatesSection-CkhPZMGr.js",revision:null},{url:"assets/TenantSection-BBodicVc.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-CepgAvNl.js",revision:null},{url:"assets/ThumbnailsSection-Bi4yDXSA.js",revision:null},{url:"assets/TrashSection-hpQ58GV2.js",revision:null},{url:"assets/TypeIcon-unH60cPR.js",revision:null},{url:"assets/UserMenu-BtnKIjc_.js",revision:null},{url:"assets/UsersSection-TM7aiH-9.js",revision:null},{url:"assets/WebhooksSection-C7mSlvqI.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CdgA6qUb.js",revision:null},{url:"assets/index-Cgo7slT9.css",revision:null},{url:"assets/linkapi-CS-zZTSy.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-CnvbHR3l.js",revision:null}];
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
