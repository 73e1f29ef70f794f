// Runs last: helpers the tests call, then tells the native side the page is up.
window.secondRan = true;
window.pageToken = Math.random().toString(36).slice(2);
window.drags = [];
document.addEventListener("dragenter", (e) => {
  window.drags.push(Array.from(e.dataTransfer ? e.dataTransfer.types : []));
});

window.ticks = 0;
window.startTicker = (ms) => {
  window.ticks = 0;
  setInterval(() => { window.ticks += 1; }, ms);
};

window.sha256 = async (path) => {
  const response = await fetch(path);
  const bytes = await response.arrayBuffer();
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  let text = "";
  for (const b of digest) text += String.fromCharCode(b);
  return "'sha256-" + btoa(text) + "'";
};

if (window.__zuvShell) window.__zuvShell.invoke("page_loaded", { token: window.pageToken });

// Presses the page has seen (after the shell's own drag handling).
window.presses = 0;
document.addEventListener("mousedown", () => { window.presses += 1; });
