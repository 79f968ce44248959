function i(n){let e=null,t=0;function l(a){clearTimeout(e),e=setTimeout(()=>{const c=++t;a(()=>c===t)},n)}return l.cancel=()=>clearTimeout(e),l}export{i as l};
