// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"736b60c857ed"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CoN4RTeU.js",revision:null},{url:"assets/AdminPage-qz5cnPLo.js",revision:null},{url:"assets/AdminRows-BPAMMlPr.js",revision:null},{url:"assets/AppearanceSection-BywaVamq.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AppsSection-CLeG6g-O.js",revision:null},{url:"assets/Dialog-Cizo1p8k.js",revision:null},{url:"assets/DigestsSection-Dq1ENzin.js",revision:null},{url:"assets/DropPage-CAvJC2_E.js",revision:null},{url:"assets/DuplicatesSection-C6pzjR4u.js",revision:null},{url:"assets/FieldInput-YivJCXp8.js",revision:null},{url:"assets/FilesPage-Dc6wtH89.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-Dn00vHjr.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-COeigGVH.js",revision:null},{url:"assets/LinksSection-MO1XnnD9.js",revision:null},{url:"assets/LoginPage-BHZYfo1i.js",revision:null},{url:"assets/Notice-BjWtHoxY.js",revision:null},{url:"assets/OncePassword-mnBb7MBY.js",revision:null},{url:"assets/PushSection-sf9b-MJs.js",revision:null},{url:"assets/ReplicationSection-DZSQjoZJ.js",revision:null},{url:"assets/RolesSection-CJDwiqU-.js",revision:null},{url:"assets/SearchSection-C6t1Wp0Y.js",revision:null},{url:"assets/SettingsSection-DliAfFsK.js",revision:null},{url:"assets/SharePage-CHw3ZLmb.js",revision:null},{url:"assets/StoragesSection-whsRW9SH.js",revision:null},{url:"assets/TemplatesSection-E4b0Jf1y.js",revision:null},{url:"assets/TenantSection-D6qaNWZh.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-LzE-3pdV.js",revision:null},{url:"assets/ThumbnailsSection-L_s5lkH0.js",revision:null},{url:"assets/TrashSection-BThpN4en.js",revision:null},{url:"assets/TypeIcon-BxMveSfe.js",revision:null},{url:"assets/UserMenu-GQH3yYUp.js",revision:null},{url:"assets/UsersSection-BeYjlh2k.js",revision:null},{url:"assets/WebhooksSection-Cg0id3gD.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-B3dSkHht.js",revision:null},{url:"assets/index-BlUoFgc5.css",revision:null},{url:"assets/linkapi-4xoex5Yf.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport--TwPalx5.js",revision:null}];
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
