// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"62078a013730"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-3K3jCpIO.js",revision:null},{url:"assets/AdminPage-zlyysYTG.js",revision:null},{url:"assets/AppearanceSection-DXg6rQ4g.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DMjNnxw8.js",revision:null},{url:"assets/DropPage-BSEy4-Es.js",revision:null},{url:"assets/DuplicatesSection-BB675Eg0.js",revision:null},{url:"assets/FieldInput-BfL5d97_.js",revision:null},{url:"assets/FilesPage-DuJQovQL.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-J-CpFJKF.js",revision:null},{url:"assets/GroupsSection-CvQraE4p.js",revision:null},{url:"assets/LinksSection-YS2eWLuY.js",revision:null},{url:"assets/LoginPage-DzUVh_Pm.js",revision:null},{url:"assets/Notice-D_FoK-DH.js",revision:null},{url:"assets/OncePassword-pWnlcKWb.js",revision:null},{url:"assets/ReplicationSection-DwhREglQ.js",revision:null},{url:"assets/RolesSection-CaWQBSVT.js",revision:null},{url:"assets/SearchSection-CxKzrvpm.js",revision:null},{url:"assets/SettingsSection-DH1UhE8I.js",revision:null},{url:"assets/SharePage-B81qq1vq.js",revision:null},{url:"assets/StoragesSection-Z8im512o.js",revision:null},{url:"assets/TenantSection-BluBQspA.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantsSection-BWnjHdv1.js",revision:null},{url:"assets/ThumbnailsSection-D9cBbn1V.js",revision:null},{url:"assets/TrashSection-Dfrw_5mU.js",revision:null},{url:"assets/TypeIcon-Dhv3i8qd.js",revision:null},{url:"assets/UserMenu-DBKUKF14.js",revision:null},{url:"assets/UsersSection-DAeaRpIl.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CpsdSdkr.js",revision:null},{url:"assets/index-vE_7KZPR.css",revision:null},{url:"assets/linkapi-fm08Gc6X.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/replication-Bw7TgG5A.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CdpIOeX1.js",revision:null}];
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
