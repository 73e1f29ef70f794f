// The first command call; once its reply is here, tell the native side.
window.__zuvShell.invoke("ping", {}).then(() => window.__zuvShell.invoke("reached", {}));
