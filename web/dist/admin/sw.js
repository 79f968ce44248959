// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b2fda1fe2689"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DS30ZZHI.js",revision:null},{url:"assets/AdminPage-BREADvU7.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-SbuOlEO0.js",revision:null},{url:"assets/AppearanceSection-Cq-HbA0O.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-D0la3GR3.css",revision:null},{url:"assets/AppsSection-eX0uXx8e.js",revision:null},{url:"assets/AssistantSection-BhbU6ezR.js",revision:null},{url:"assets/AuditSection-BJfqN2ze.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/DashboardSection-DFZZEBzz.js",revision:null},{url:"assets/Dialog-DV5_Wx3I.js",revision:null},{url:"assets/DigestsSection-CpnZtWF_.js",revision:null},{url:"assets/DropPage-DhME8uyt.js",revision:null},{url:"assets/DuplicatesSection-CbpnS0bA.js",revision:null},{url:"assets/EncryptionSection-CkzuyEFC.js",revision:null},{url:"assets/FieldInput-DiRFkVTo.js",revision:null},{url:"assets/FilesPage-DkikgNCw.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-CoQtdUF-.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-CS7uXDsP.js",revision:null},{url:"assets/LinksSection-RC74sStF.js",revision:null},{url:"assets/LoginPage-U2MpjNqw.js",revision:null},{url:"assets/Notice-uu3vy0Uc.js",revision:null},{url:"assets/OncePassword-DaZK6hTP.js",revision:null},{url:"assets/PasswordNudge-C_FBJezn.js",revision:null},{url:"assets/PushSection-D-ZMHJJp.js",revision:null},{url:"assets/ReplicationSection-C0JEJhMd.js",revision:null},{url:"assets/RolesSection-DP6FT_2t.js",revision:null},{url:"assets/SearchSection-Dpf-_eDC.js",revision:null},{url:"assets/SettingsSection-SbUYFviZ.js",revision:null},{url:"assets/SharePage-C2rq8xlP.js",revision:null},{url:"assets/SignupPage-Cw9o_4cM.js",revision:null},{url:"assets/StoragesSection-C2vz_W1M.js",revision:null},{url:"assets/SystemSection-CpsvyiOa.css",revision:null},{url:"assets/SystemSection-pb_ypZKw.js",revision:null},{url:"assets/TemplatesSection-R0pGFRHG.js",revision:null},{url:"assets/TenantSection-DPA1tNHk.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-Csaqrgn-.js",revision:null},{url:"assets/ThumbnailsSection-C4QW_UjZ.js",revision:null},{url:"assets/TrashSection-wGbF2KCG.js",revision:null},{url:"assets/TypeIcon-DpPAh5Rl.js",revision:null},{url:"assets/UsageSection-CBrrCaHu.js",revision:null},{url:"assets/UsersSection-BXdFCGf9.js",revision:null},{url:"assets/WebhooksSection-DU5pqBEd.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-aY9gKKwY.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Bya21ohH.js",revision:null},{url:"assets/index-DPe02dR3.css",revision:null},{url:"assets/linkapi-CGJhm3it.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BNpq2yJY.js",revision:null}];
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
