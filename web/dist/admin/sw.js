// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"f39bacaf222e"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BblvPJrF.js",revision:null},{url:"assets/AdminPage-x8ewSD6_.js",revision:null},{url:"assets/AppearanceSection-_rw3Me0D.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DJUHkXSn.js",revision:null},{url:"assets/DropPage-Ci4pkB1c.js",revision:null},{url:"assets/DuplicatesSection-DJmsmi3Q.js",revision:null},{url:"assets/FieldInput-Cvrpfh_o.js",revision:null},{url:"assets/FilesPage-BcWLn9xG.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-B9HqylXk.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-BsYHFhG-.js",revision:null},{url:"assets/LinksSection-c_FBhDTN.js",revision:null},{url:"assets/LoginPage-Dq8ycZ-0.js",revision:null},{url:"assets/Notice-5qik5fNV.js",revision:null},{url:"assets/OncePassword-thVca0aj.js",revision:null},{url:"assets/ReplicationSection-8b2cRych.js",revision:null},{url:"assets/RolesSection-D9PTP-0z.js",revision:null},{url:"assets/SearchSection-DlNbgWLA.js",revision:null},{url:"assets/SettingsSection-CrBIx95P.js",revision:null},{url:"assets/SharePage-BfmgmkEu.js",revision:null},{url:"assets/StoragesSection-xfEkqpIb.js",revision:null},{url:"assets/TenantSection-CI518Jm1.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantsSection-u5MMJm2D.js",revision:null},{url:"assets/ThumbnailsSection-DSPk10d_.js",revision:null},{url:"assets/TrashSection-D3UCu_2l.js",revision:null},{url:"assets/TypeIcon-lyM74SW5.js",revision:null},{url:"assets/UserMenu-CRaWXP0u.js",revision:null},{url:"assets/UsersSection-z2QhaPXr.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-VT4XMTwH.css",revision:null},{url:"assets/index-ee_hGGfb.js",revision:null},{url:"assets/linkapi-YJxfivZp.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-BSrIN_rg.js",revision:null}];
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
