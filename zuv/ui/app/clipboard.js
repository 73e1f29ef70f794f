// Copying a text to the system clipboard, with the outcome shown on the
// pressed button: "已复制" for 1200 ms, then its default label
// (data-copy-default, else "复制"); "复制失败" when there is no clipboard or
// it refuses. An icon button, whose label is for screen readers only, also
// shows the outcome in its icon (data-copy-outcome "done" or "failed": a
// check or a cross) for as long as its label says it. Nothing clears the
// clipboard afterwards.
features.push(function installClipboard(app) {
  const { win } = app;
  const restoreTimers = new WeakMap();

  // A button's label: its child marked data-copy-label, else its sr-only
  // child (with the title and aria-label), else its whole text.
  function setDetailButtonLabel(button, label) {
    const holder = button.querySelector('[data-copy-label]') || button.querySelector('.sr-only');
    if (label === '已复制') button.setAttribute('data-copy-outcome', 'done');
    else if (label === '复制失败') button.setAttribute('data-copy-outcome', 'failed');
    else button.removeAttribute('data-copy-outcome');
    if (holder) {
      holder.textContent = label;
      button.title = label;
      button.setAttribute('aria-label', label);
    } else {
      button.textContent = label;
    }
  }

  function copyToClipboard(text, button) {
    const fallback = (button && button.getAttribute('data-copy-default')) || '复制';
    const show = (label) => {
      if (!button) return;
      const pending = restoreTimers.get(button);
      if (pending !== undefined) win.clearTimeout(pending);
      restoreTimers.delete(button);
      setDetailButtonLabel(button, label);
    };
    const clipboard = win.navigator && win.navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== 'function') {
      show('复制失败');
      return Promise.resolve(false);
    }
    let writing;
    try {
      writing = Promise.resolve(clipboard.writeText(text === undefined || text === null ? '' : String(text)));
    } catch (_) {
      writing = Promise.reject(new Error('clipboard'));
    }
    return writing.then(
      () => {
        show('已复制');
        if (button) {
          restoreTimers.set(
            button,
            win.setTimeout(() => {
              restoreTimers.delete(button);
              setDetailButtonLabel(button, fallback);
            }, 1200)
          );
        }
        return true;
      },
      () => {
        show('复制失败');
        return false;
      }
    );
  }

  Object.assign(app, { copyToClipboard, setDetailButtonLabel });
});
