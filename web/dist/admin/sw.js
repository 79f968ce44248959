// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"2953e244d42b"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-B6P9BA2W.js",revision:null},{url:"assets/AdminPage-B-fhJcto.js",revision:null},{url:"assets/AdminPage-YzoI7Yis.css",revision:null},{url:"assets/AdminRows-D6FBBGBc.js",revision:null},{url:"assets/AppSurface-qumZ7Mxc.js",revision:null},{url:"assets/AppearanceSection-BnlyFoR0.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/AppsSection-BY1-S12_.js",revision:null},{url:"assets/AppsSection-Qel6lEwZ.css",revision:null},{url:"assets/AssistantSection-Ei1c7p-2.js",revision:null},{url:"assets/AuditSection-DiXXNDiU.js",revision:null},{url:"assets/DashboardSection-BYgQ1Skq.js",revision:null},{url:"assets/DashboardSection-Cttz0mqR.css",revision:null},{url:"assets/Dialog-DqAmAawe.js",revision:null},{url:"assets/DigestsSection-5ljaxpTe.js",revision:null},{url:"assets/DropPage-BsmiRirs.js",revision:null},{url:"assets/DuplicatesSection-DkEzPDsK.js",revision:null},{url:"assets/EncryptionSection-yzu5IPP-.js",revision:null},{url:"assets/FieldInput-B2mC7ZWz.js",revision:null},{url:"assets/FileTypePlaces-C4sdS55u.css",revision:null},{url:"assets/FileTypePlaces-subJybHw.js",revision:null},{url:"assets/FilesPage-Bj_OINaq.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-FmO_jbiZ.js",revision:null},{url:"assets/GrantsSection-KBtgzMxc.css",revision:null},{url:"assets/GroupsSection-CL2S6DEz.js",revision:null},{url:"assets/LinksSection-BnHXHKnx.js",revision:null},{url:"assets/LoginPage-B0NYKksy.js",revision:null},{url:"assets/Notice-CTlJJeq8.js",revision:null},{url:"assets/OncePassword-nvG_Kh6i.js",revision:null},{url:"assets/PasswordNudge-HnK0OSCf.js",revision:null},{url:"assets/PluginsSection-BKvrMz6Z.js",revision:null},{url:"assets/PluginsSection-DKB0ckV9.css",revision:null},{url:"assets/PushSection-BqDbEksl.js",revision:null},{url:"assets/ReplicationSection-CQ0VpaNJ.js",revision:null},{url:"assets/RolesSection-BN85pbwR.js",revision:null},{url:"assets/SearchSection-BdvsxV3-.js",revision:null},{url:"assets/SettingsSection-REXeSXD9.js",revision:null},{url:"assets/SharePage-Cnb3xd4O.js",revision:null},{url:"assets/SignupPage-BAQ38uGF.js",revision:null},{url:"assets/StoragesSection-DtowtpHd.js",revision:null},{url:"assets/StoreSection-BnkUbvcb.css",revision:null},{url:"assets/StoreSection-CGi6AaQq.js",revision:null},{url:"assets/SystemSection-B2BC0Koa.css",revision:null},{url:"assets/SystemSection-BESYfzFh.js",revision:null},{url:"assets/TemplatesSection-_iXoBCv2.js",revision:null},{url:"assets/TenantSection-DN2LFwv1.js",revision:null},{url:"assets/TenantSection-VG2G8jbL.css",revision:null},{url:"assets/TenantsSection-C0kQ8UFc.js",revision:null},{url:"assets/ThumbnailsSection-WUI7-QYv.js",revision:null},{url:"assets/TrashSection-BESJo5AL.js",revision:null},{url:"assets/TypeIcon-tSyHDgcy.js",revision:null},{url:"assets/UsageSection-CgDdcLge.js",revision:null},{url:"assets/UsersSection-uUAZHZw_.js",revision:null},{url:"assets/WebhooksSection-CstmfIG8.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accent-BO4nmja9.js",revision:null},{url:"assets/accounts-CTOOWJb9.js",revision:null},{url:"assets/asks-CHwWPTgI.js",revision:null},{url:"assets/audit-DNvD4zIz.js",revision:null},{url:"assets/changes-BUJ_iJd6.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-CB0uPMcI.js",revision:null},{url:"assets/index-Cj9wQwCq.js",revision:null},{url:"assets/index-Da5VBOfH.css",revision:null},{url:"assets/linkapi-C4PddJpP.js",revision:null},{url:"assets/problems-UdlcFSu_.js",revision:null},{url:"assets/roles-D24m5odI.js",revision:null},{url:"assets/storages-C7OdjQd1.js",revision:null},{url:"assets/transport-BFESaybO.js",revision:null}];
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
