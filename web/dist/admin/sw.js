// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"852e3fc9fc78"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-B1vHZXlB.js",revision:null},{url:"assets/AdminPage-D0qeoExI.js",revision:null},{url:"assets/AppearanceSection-DxQfdFgi.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BX33gdTN.js",revision:null},{url:"assets/DropPage-CyJWdyPR.js",revision:null},{url:"assets/FilesPage-4kuAgb1i.css",revision:null},{url:"assets/FilesPage-B_tUmkeS.js",revision:null},{url:"assets/GrantsSection-A2paPBOC.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-Bw66wQSz.js",revision:null},{url:"assets/LinksSection-DLz98f18.js",revision:null},{url:"assets/LoginPage-5fIGZfVe.js",revision:null},{url:"assets/Notice-D4loEAkn.js",revision:null},{url:"assets/OncePassword-buOmbXgu.js",revision:null},{url:"assets/RolesSection-C5kLaqOY.js",revision:null},{url:"assets/SettingsSection-Bku-Vo_H.js",revision:null},{url:"assets/SharePage-CkrqB1-1.js",revision:null},{url:"assets/StoragesSection-CtktkqJ8.js",revision:null},{url:"assets/TenantsSection-DGtJiKY3.js",revision:null},{url:"assets/TrashSection-DoWtEnKZ.js",revision:null},{url:"assets/TypeIcon-Dxg6W_iR.js",revision:null},{url:"assets/UserMenu-C3LiTNxN.js",revision:null},{url:"assets/UsersSection-b_4LZ0MQ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BDt6zI11.js",revision:null},{url:"assets/index-NP0uoMVy.css",revision:null},{url:"assets/linkapi-DRgpHcoe.js",revision:null},{url:"assets/problems-BsPFfOr-.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-nsgX4yek.js",revision:null}];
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
