// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"973d72c6ddaa"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C9YGA4to.js",revision:null},{url:"assets/AdminPage--00RhxO9.js",revision:null},{url:"assets/AppearanceSection-P3IYjmT-.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-zy1LCysD.js",revision:null},{url:"assets/DropPage-6yKmwQVr.js",revision:null},{url:"assets/DuplicatesSection-B1D6gFIp.js",revision:null},{url:"assets/FieldInput-Dn6mGs_l.js",revision:null},{url:"assets/FilesPage-BZrrg2AT.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BgtjnP3Y.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-Cn2fMOV6.js",revision:null},{url:"assets/LinksSection-BBbAP0jd.js",revision:null},{url:"assets/LoginPage-D2IEIqXm.js",revision:null},{url:"assets/Notice-DcYApcqY.js",revision:null},{url:"assets/OncePassword-BOJ2hrG1.js",revision:null},{url:"assets/ReplicationSection-BxnEs37y.js",revision:null},{url:"assets/RolesSection-D1j_NEwT.js",revision:null},{url:"assets/SearchSection-LL7aDPmR.js",revision:null},{url:"assets/SettingsSection-BU9wA1F7.js",revision:null},{url:"assets/SharePage-DpxrAM_t.js",revision:null},{url:"assets/StoragesSection-CSAeVSTj.js",revision:null},{url:"assets/TenantsSection-BF1vYUxh.js",revision:null},{url:"assets/ThumbnailsSection-D7RfE2qv.js",revision:null},{url:"assets/TrashSection-G-WfHRGD.js",revision:null},{url:"assets/TypeIcon-OuwkrQ32.js",revision:null},{url:"assets/UserMenu-cSl1Dbao.js",revision:null},{url:"assets/UsersSection-CVGtnWVQ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Bb80sbu0.js",revision:null},{url:"assets/index-vE_7KZPR.css",revision:null},{url:"assets/linkapi-D5VRxewv.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/replication-Bw7TgG5A.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-BUW-2UzP.js",revision:null}];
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
