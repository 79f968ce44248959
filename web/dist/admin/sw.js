// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0a034985728d"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-sG8mQlZS.js",revision:null},{url:"assets/AdminPage-CucU7qdt.js",revision:null},{url:"assets/AdminRows-ChzD6MsB.js",revision:null},{url:"assets/AppearanceSection-ClYh1sW2.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-ClMSAFNh.js",revision:null},{url:"assets/DigestsSection-Cw4Z5IMX.js",revision:null},{url:"assets/DropPage-DfKBdvDc.js",revision:null},{url:"assets/DuplicatesSection-w4SGEq63.js",revision:null},{url:"assets/FieldInput-BZFkW1jR.js",revision:null},{url:"assets/FilesPage-DMZba8oE.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CADolvMe.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-B_HZvHxD.js",revision:null},{url:"assets/LinksSection-DslQkJMf.js",revision:null},{url:"assets/LoginPage-C3FG9Qlu.js",revision:null},{url:"assets/Notice-AGVZfbaJ.js",revision:null},{url:"assets/OncePassword-BXo4eKKq.js",revision:null},{url:"assets/PushSection-BueP2cLc.js",revision:null},{url:"assets/ReplicationSection-Bag4L9Qa.js",revision:null},{url:"assets/RolesSection-C45p5cVN.js",revision:null},{url:"assets/SearchSection-BiCLjiUT.js",revision:null},{url:"assets/SettingsSection-BjmOBqKR.js",revision:null},{url:"assets/SharePage-_bx1VnZz.js",revision:null},{url:"assets/StoragesSection-DNL-Rr4G.js",revision:null},{url:"assets/TemplatesSection-e8QnnK-A.js",revision:null},{url:"assets/TenantSection-CPBQCauy.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-qv8osdVw.js",revision:null},{url:"assets/ThumbnailsSection-Dln4EoPU.js",revision:null},{url:"assets/TrashSection-BB2kEgvo.js",revision:null},{url:"assets/TypeIcon-DW9jVTpE.js",revision:null},{url:"assets/UserMenu-C7dXTKCC.js",revision:null},{url:"assets/UsersSection-gE4OiePt.js",revision:null},{url:"assets/WebhooksSection-PEKBeOYM.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CuJo3e4K.css",revision:null},{url:"assets/index-yETSgu6C.js",revision:null},{url:"assets/linkapi-BXhHhdci.js",revision:null},{url:"assets/problems-DMbfsVeB.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-B5qUThrt.js",revision:null},{url:"assets/transport-CraD6VMz.js",revision:null}];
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
