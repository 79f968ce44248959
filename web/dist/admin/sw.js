// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9298e3231f32"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-oJ0kbSYX.js",revision:null},{url:"assets/AdminPage-BvgfJ4of.js",revision:null},{url:"assets/AppearanceSection-VJyRLoKf.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DTfSwbUi.js",revision:null},{url:"assets/DropPage-DccHOKmO.js",revision:null},{url:"assets/FilesPage-CJglDk-E.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-B2DjwcUI.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-DdZfmrqW.js",revision:null},{url:"assets/LinksSection-DQSsJAJN.js",revision:null},{url:"assets/LoginPage-DUxJkIKj.js",revision:null},{url:"assets/Notice-BL_sfFbv.js",revision:null},{url:"assets/OncePassword-BHe4ggLF.js",revision:null},{url:"assets/RolesSection-BM0icb9k.js",revision:null},{url:"assets/SearchSection-De-u-VEa.js",revision:null},{url:"assets/SettingsSection-BOxqLcIJ.js",revision:null},{url:"assets/SharePage-BPQ6mMWr.js",revision:null},{url:"assets/StoragesSection-Cr2NF5hg.js",revision:null},{url:"assets/TenantsSection-CXx7fNSl.js",revision:null},{url:"assets/ThumbnailsSection-Dy3G_PfK.js",revision:null},{url:"assets/TrashSection-H8d3dkta.js",revision:null},{url:"assets/TypeIcon-Cy0FpsuO.js",revision:null},{url:"assets/UserMenu-BON6GOrh.js",revision:null},{url:"assets/UsersSection-D5DjMp4G.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Bbgl3LmT.css",revision:null},{url:"assets/index-D2bae-V_.js",revision:null},{url:"assets/linkapi-COdzH8ci.js",revision:null},{url:"assets/problems-DEy8ezqf.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-B8EHhf3a.js",revision:null}];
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
