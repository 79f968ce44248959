// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"6fda421b32ec"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BrqnuWo4.js",revision:null},{url:"assets/AdminPage-CMHjq6sh.js",revision:null},{url:"assets/AdminRows-CO2pmPZs.js",revision:null},{url:"assets/AppearanceSection-Cg_NLJ6g.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BALszEfj.js",revision:null},{url:"assets/AppsSection-C0wnGw77.css",revision:null},{url:"assets/AssistantSection-DCpzbgEj.js",revision:null},{url:"assets/AuditSection-BgmRtVmH.js",revision:null},{url:"assets/Dialog-CSdRMXtg.js",revision:null},{url:"assets/DigestsSection-CVzPsDpD.js",revision:null},{url:"assets/DropPage-D3Gy-NeX.js",revision:null},{url:"assets/DuplicatesSection-CygCWc6s.js",revision:null},{url:"assets/EncryptionSection-DAOFNqNF.js",revision:null},{url:"assets/FieldInput-CI7XnntR.js",revision:null},{url:"assets/FilesPage-Cv9DX4fX.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-D0wVIry0.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-BCKlcAFP.js",revision:null},{url:"assets/LinksSection-p5FNPDYP.js",revision:null},{url:"assets/LoginPage-CnsTK_OS.js",revision:null},{url:"assets/Notice-DRPknrl_.js",revision:null},{url:"assets/OncePassword-C1aI3j__.js",revision:null},{url:"assets/PasswordNudge-C0TMKMe-.js",revision:null},{url:"assets/PushSection-Blfqd9ef.js",revision:null},{url:"assets/ReplicationSection-DM7f2wER.js",revision:null},{url:"assets/RolesSection-Cviqrq50.js",revision:null},{url:"assets/SearchSection-CeROJnPN.js",revision:null},{url:"assets/SettingsSection-B3TuMF7Q.js",revision:null},{url:"assets/SharePage-D8FWh-35.js",revision:null},{url:"assets/StoragesSection-CvXwNS82.js",revision:null},{url:"assets/TemplatesSection-WQBPqSLB.js",revision:null},{url:"assets/TenantSection-DQ2_jGUI.js",revision:null},{url:"assets/TenantSection-Dp-JAcAQ.css",revision:null},{url:"assets/TenantsSection-C0atpoVG.js",revision:null},{url:"assets/ThumbnailsSection-DWEd3GIT.js",revision:null},{url:"assets/TrashSection-BT3UwVVG.js",revision:null},{url:"assets/TypeIcon-CQugD8ru.js",revision:null},{url:"assets/UsageSection-B3eaKGD0.js",revision:null},{url:"assets/UsersSection-DCqbS35n.js",revision:null},{url:"assets/WebhooksSection-DUCdbdR1.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-CcJDUpe1.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Bc14Na21.js",revision:null},{url:"assets/index-hQP5ht2U.css",revision:null},{url:"assets/linkapi-hY-K0hKt.js",revision:null},{url:"assets/problems-DTauzpqj.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BKwhuCgb.js",revision:null}];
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
