// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"60132d5ac623"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-fbd3sS5O.js",revision:null},{url:"assets/AdminPage-BjI4yt5m.js",revision:null},{url:"assets/AdminRows-BB2zCctO.js",revision:null},{url:"assets/AppearanceSection-DQ9ZWIDx.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BJwHsXeL.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AssistantSection-Dtg8-OV9.js",revision:null},{url:"assets/AuditSection-CV2yW3Hs.js",revision:null},{url:"assets/Dialog-By-PrrU4.js",revision:null},{url:"assets/DigestsSection-CgZoh5b0.js",revision:null},{url:"assets/DropPage-BIBJIB_O.js",revision:null},{url:"assets/DuplicatesSection-BMYcb0yl.js",revision:null},{url:"assets/EncryptionSection-BO3fWQNC.js",revision:null},{url:"assets/FieldInput-B_E5UmQW.js",revision:null},{url:"assets/FilesPage-PhU69NF-.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BAfb9BSG.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-B66teGLm.js",revision:null},{url:"assets/LinksSection-DmuAxIWw.js",revision:null},{url:"assets/LoginPage-D4lsZ8iA.js",revision:null},{url:"assets/Notice-CGtZOaZG.js",revision:null},{url:"assets/OncePassword-Bl6egMkJ.js",revision:null},{url:"assets/PasswordNudge-Sa2aobxB.js",revision:null},{url:"assets/PushSection-CQY11TLy.js",revision:null},{url:"assets/ReplicationSection-DPdeIBnm.js",revision:null},{url:"assets/RolesSection-D0Fv2cVW.js",revision:null},{url:"assets/SearchSection-wliJWDxj.js",revision:null},{url:"assets/SettingsSection-BadmsCk9.js",revision:null},{url:"assets/SharePage-DHvcsCbp.js",revision:null},{url:"assets/StoragesSection-DXYR6bRf.js",revision:null},{url:"assets/TemplatesSection-Blwtl_e5.js",revision:null},{url:"assets/TenantSection-Da3I344r.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-lnnxT5QA.js",revision:null},{url:"assets/ThumbnailsSection-RhEx09DG.js",revision:null},{url:"assets/TrashSection-BktxvRyI.js",revision:null},{url:"assets/TypeIcon-NUyF4y21.js",revision:null},{url:"assets/UsageSection-DHd-S48X.js",revision:null},{url:"assets/UsersSection-DafJpKrP.js",revision:null},{url:"assets/WebhooksSection-j_QHInR8.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-DYn2-fPk.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-B54FYGBN.css",revision:null},{url:"assets/index-DeH9KURi.js",revision:null},{url:"assets/linkapi-BzSjFJd6.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-zMEqxeMv.js",revision:null}];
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
