// The window's own title bar: minimise, maximise or restore, close, and the
// maximised state of the frame. The drag regions are the shell's: a press on
// an element carrying its drag marker moves the window, a double click there
// toggles maximise; the page only marks the elements (index.html).
features.push(function installChrome(app) {
  const { win, doc } = app;

  // The shell's current-window object, or null outside the shell.
  function currentDesktopWindow() {
    try {
      const shell = win.__zuvShell;
      const windows = shell && shell.window;
      if (!windows || typeof windows.current !== 'function') return null;
      return windows.current() || null;
    } catch (_) {
      return null;
    }
  }

  // Whether the window is maximised; the frame and the maximise button follow.
  function syncWindowShape() {
    const current = currentDesktopWindow();
    if (!current || typeof current.isMaximized !== 'function') return Promise.resolve(false);
    let asked;
    try {
      asked = Promise.resolve(current.isMaximized());
    } catch (_) {
      return Promise.resolve(false);
    }
    return asked.then(
      (answer) => {
        const maximized = answer === true;
        doc.body.classList.toggle('window-maximized', maximized);
        const button = doc.getElementById('window-maximize');
        if (button) {
          const label = maximized ? '还原' : '最大化';
          button.setAttribute('aria-label', label);
          button.title = label;
        }
        return maximized;
      },
      () => false
    );
  }

  // Runs one window operation; never fails and shows nothing.
  function runWindowAction(method, refreshShape) {
    const current = currentDesktopWindow();
    if (!current || typeof current[method] !== 'function') return Promise.resolve();
    let done;
    try {
      done = Promise.resolve(current[method]());
    } catch (_) {
      return Promise.resolve();
    }
    return done.then(
      () => (refreshShape ? syncWindowShape().then(() => undefined) : undefined),
      () => undefined
    );
  }

  function bindWindowChrome() {
    app.el('window-minimize').addEventListener('click', () => runWindowAction('minimize', false));
    app.el('window-maximize').addEventListener('click', () => runWindowAction('toggleMaximize', true));
    app.el('window-close').addEventListener('click', () => runWindowAction('close', false));
    // Every change of the window's shape resizes the page: maximising by a
    // double click on a drag region, by a shortcut or by snapping included.
    win.addEventListener('resize', () => {
      syncWindowShape();
    });
    return syncWindowShape();
  }

  Object.assign(app, { currentDesktopWindow, syncWindowShape, runWindowAction, bindWindowChrome });
});
