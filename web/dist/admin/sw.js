// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9ca2e4d0ab18"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DEY-_0zQ.js",revision:null},{url:"assets/AdminPage-CLVcvl4Q.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-t29uLRil.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppearanceSection-pFBlfriO.js",revision:null},{url:"assets/AppsSection-CYXkIKWP.js",revision:null},{url:"assets/AppsSection-D0la3GR3.css",revision:null},{url:"assets/AssistantSection-DdiOlumH.js",revision:null},{url:"assets/AuditSection-Cb-8ZvTe.js",revision:null},{url:"assets/DashboardSection-BWlvCUIf.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-DfVXAQZ5.js",revision:null},{url:"assets/DigestsSection-UXi-b-dD.js",revision:null},{url:"assets/DropPage-GMySk6Zv.js",revision:null},{url:"assets/DuplicatesSection-DgvXHL2W.js",revision:null},{url:"assets/EncryptionSection-yKhC6Qqk.js",revision:null},{url:"assets/FieldInput-60m1PJ6l.js",revision:null},{url:"assets/FilesPage-DiYQFJnJ.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GrantsSection-T9m-isoN.js",revision:null},{url:"assets/GroupsSection-DhuNwiKJ.js",revision:null},{url:"assets/LinksSection-DJ8vSUtf.js",revision:null},{url:"assets/LoginPage-CrtH9mJX.js",revision:null},{url:"assets/Notice-C6iFH3Ej.js",revision:null},{url:"assets/OncePassword-By_ZEsXG.js",revision:null},{url:"assets/PasswordNudge-Cl9N1ZE0.js",revision:null},{url:"assets/PluginsSection-BNCCTnFI.js",revision:null},{url:"assets/PluginsSection-M7lcdaCl.css",revision:null},{url:"assets/PushSection-zx88HQmp.js",revision:null},{url:"assets/ReplicationSection-CQqDL1Ej.js",revision:null},{url:"assets/RolesSection-B9S45q0u.js",revision:null},{url:"assets/SearchSection-BxwEMEqo.js",revision:null},{url:"assets/SettingsSection-Bem-lwl_.js",revision:null},{url:"assets/SharePage-Vv1aFdjr.js",revision:null},{url:"assets/SignupPage-DZ3nShQp.js",revision:null},{url:"assets/StoragesSection-CNtwPARZ.js",revision:null},{url:"assets/SystemSection-BTsC_qGa.js",revision:null},{url:"assets/SystemSection-N-SWLf2n.css",revision:null},{url:"assets/TemplatesSection-Cz6fPUL4.js",revision:null},{url:"assets/TenantSection-BtIJXzma.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-C7LIrG5e.js",revision:null},{url:"assets/ThumbnailsSection-Dq190tR2.js",revision:null},{url:"assets/TrashSection-BFWm_UCI.js",revision:null},{url:"assets/TypeIcon-BgDSiv6L.js",revision:null},{url:"assets/UsageSection-CT9pAfML.js",revision:null},{url:"assets/UsersSection-DlFVqbIA.js",revision:null},{url:"assets/WebhooksSection-BBoIlSUv.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-ibXSdud3.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-BOEYcLWF.js",revision:null},{url:"assets/index-C7kXdQiW.css",revision:null},{url:"assets/linkapi-BL1jimcj.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BfFMyJVq.js",revision:null}];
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
