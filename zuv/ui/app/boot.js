// Loading: the module object goes onto the window as `zuvApp`, and the
// interface starts itself in a task of its own, so that whoever embeds the
// page can still set `__zuvNoAutoStart` or replace `zuvBridge` first.
// Exactly one interface is started per document.
const zuvAppModule = Object.freeze({ createApp, describeError });

if (typeof module === 'object' && module && module.exports) module.exports = zuvAppModule;

if (typeof window !== 'undefined' && window.document) {
  window.zuvApp = zuvAppModule;
  window.setTimeout(() => {
    if (window.__zuvNoAutoStart === true || !window.zuvBridge) return;
    const failed = (error) => {
      const boot = window.document.getElementById('boot');
      if (!boot) return;
      boot.textContent = '界面启动失败：' + describeError(error);
      boot.hidden = false;
    };
    try {
      Promise.resolve(createApp(window.zuvBridge, window).start()).catch(failed);
    } catch (error) {
      failed(error);
    }
  }, 0);
}
