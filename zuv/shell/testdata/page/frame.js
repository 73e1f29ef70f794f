// A same-origin frame: it has no script interface of its own and tries the
// message channel directly.
window.parent.frameSaw = { shell: typeof window.__zuvShell };
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.zuv) {
  handlers.zuv.postMessage(JSON.stringify({ t: "", d: "frame", k: "invoke", cmd: "record", args: { from: "frame" } }))
    .then((r) => { window.parent.frameSaw.reply = String(r); }, (e) => { window.parent.frameSaw.reply = "rejected " + e; });
  window.parent.frameSaw.posted = true;
}
