// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"ca669bf3222e"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CmhaaMjd.js",revision:null},{url:"assets/AdminPage-DCpANPP8.js",revision:null},{url:"assets/AdminRows-fJZmIBvq.js",revision:null},{url:"assets/AppearanceSection-CXbZzD2h.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BTCN7CXw.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/Dialog-E_YUk4Bx.js",revision:null},{url:"assets/DigestsSection-DaAz3FBN.js",revision:null},{url:"assets/DropPage-BlX1_CJV.js",revision:null},{url:"assets/DuplicatesSection-Cng0wmVR.js",revision:null},{url:"assets/FieldInput-CHV6xsaZ.js",revision:null},{url:"assets/FilesPage-BGud_Z8y.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BaRDwr2B.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-DRN6wdyV.js",revision:null},{url:"assets/LinksSection-7n9q1nJh.js",revision:null},{url:"assets/LoginPage-CVJh-RTs.js",revision:null},{url:"assets/Notice-B7rw0ArF.js",revision:null},{url:"assets/OncePassword-sUYqZpT2.js",revision:null},{url:"assets/PushSection-DvWUv5Vp.js",revision:null},{url:"assets/ReplicationSection-2-RWRYQT.js",revision:null},{url:"assets/RolesSection-Dcnx-hj2.js",revision:null},{url:"assets/SearchSection-0r_uin_t.js",revision:null},{url:"assets/SettingsSection-DV2KH_ym.js",revision:null},{url:"assets/SharePage-nGB0dsze.js",revision:null},{url:"assets/StoragesSection-D29Ot2FJ.js",revision:null},{url:"assets/TemplatesSection-1CiY4SL4.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantSection-DzVlBvBa.js",revision:null},{url:"assets/TenantsSection-B8CkBgq6.js",revision:null},{url:"assets/ThumbnailsSection-BIMrzh8Q.js",revision:null},{url:"assets/TrashSection-f1bITfqU.js",revision:null},{url:"assets/TypeIcon-OcEwhqQP.js",revision:null},{url:"assets/UserMenu-DrWUUVWd.js",revision:null},{url:"assets/UsersSection-C9-Sj1HF.js",revision:null},{url:"assets/WebhooksSection-DPiwAoTL.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-O6mIhvF0.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-B32Lwgr2.js",revision:null},{url:"assets/index-BlUoFgc5.css",revision:null},{url:"assets/linkapi-B8HtlB_p.js",revision:null},{url:"assets/problems-CUmswsNl.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-D7lQXNaX.js",revision:null}];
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
