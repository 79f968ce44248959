// The embeddable file-manager component: <tavmo-files src="https://files.example"></tavmo-files>
// shows the server's file manager in a frame.
import { frameStyle } from "./frame-2b7d9e4f.js";

class TavmoFiles extends HTMLElement {
  connectedCallback() {
    const src = (this.getAttribute("src") || "").replace(/\/+$/, "");
    const frame = document.createElement("iframe");
    frame.src = src + "/admin/";
    frame.title = "Tavmo";
    Object.assign(frame.style, frameStyle);
    this.replaceChildren(frame);
  }
}

if (!customElements.get("tavmo-files")) customElements.define("tavmo-files", TavmoFiles);
