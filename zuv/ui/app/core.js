// The page core: the interface factory `createApp`, the one state object,
// the element helpers, view switching, the status display with the sync
// chip, manual and background sync, the account menu, Escape, the lock,
// the binding of every control and the start-up choice.
//
// app.js is joined from the files under app/ (listed in CMakeLists.txt) into
// the body of one function, so they share this scope. Each concern pushes an
// installer onto `features`; `createApp` runs them in file order against one
// `app` object, on which each defines its functions. Concerns call one
// another through `app` at call time, so the order of definition does not
// matter. Names in HOOKS are called by this file (or bound to controls here)
// but belong to concerns that fill them in their own files; until a concern
// does, its hook does nothing.

const features = [];

// A value as the text it shows: a string as it is, nothing as the empty
// text, anything else through String. The concerns share it through this
// scope.
const text = (value) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

const HOOKS = [
  // vault list, detail drawer and entry editor
  'refreshEntries',
  'renderKindTree',
  'renderEntryList',
  'selectEntry',
  'backToList',
  'onMainShown',
  'refreshDetail',
  'clearDetail',
  'showDetailError',
  'renderDetail',
  'kindLabel',
  'removeEntry',
  'fieldsOf',
  'fillKindOptions',
  'openEditor',
  'closeEditor',
  'renderEditorFields',
  'collectFields',
  'saveEditor',
  // paste recognition and bulk import
  'fillFromPaste',
  'renderPasteSummary',
  'openImport',
  'closeImport',
  'parseImport',
  'renderImport',
  'refreshImportButton',
  'runImport',
  // settings view
  'openSettings',
  'fillSettingsFields',
  'saveServerUrl',
  'savePollInterval',
  'loadDevices',
  'renderDevices',
  'loadConflicts',
  'renderConflicts',
  'checkForUpdate',
  'installUpdate',
  // recovery, master password and new recovery codes
  'openRecover',
  'closeRecover',
  'submitRecoverCode',
  'submitRecoverPassword',
  'finishRecover',
  'openPasswordDialog',
  'closePasswordDialog',
  'savePassword',
  'showNewRecoveryDialog',
  'closeNewRecoveryDialog',
  'regenerateRecovery',
  // the two test modes
  'runSelfTest',
  'runFlowTest',
];

// The actions an instance offers for driving them from outside, each as
// `_` + name.
const ACTIONS = [
  'showLogin',
  'showRegister',
  'refreshEntries',
  'selectEntry',
  'doSync',
  'openSettings',
  'submitLogin',
  'submitRegister',
  'closeVaultRecoveryDialog',
  'clearDetail',
  'openEditor',
  'closeEditor',
  'saveEditor',
  'renderEditorFields',
  'openPasswordDialog',
  'savePassword',
  'openRecover',
  'submitRecoverCode',
  'submitRecoverPassword',
  'finishRecover',
  'openImport',
  'closeImport',
  'parseImport',
  'runImport',
];

const VIEWS = {
  login: 'view-login',
  register: 'view-register',
  recover: 'view-recover',
  main: 'view-main',
  detail: 'view-detail',
  settings: 'view-settings',
};

// What a lock empties beyond what each dialog's own closing does: after a
// lock no password, recovery code or entry plaintext is left in the page.
const LOCK_EMPTIES_VALUE = ['recover-code', 'editor-name', 'editor-notes', 'paste-text', 'import-text'];
const LOCK_EMPTIES_TEXT = [
  'new-vault-recovery-code',
  'new-recovery-code',
  'recover-new-code',
  'register-output',
  'recover-output',
  'password-output',
  'recovery-output',
  'editor-output',
  'paste-output',
  'import-output',
  'import-summary',
];
const LOCK_EMPTIES_CHILDREN = ['detail-body', 'editor-fields', 'import-list'];
const LOCK_UNTICKS = [
  ['new-vault-recovery-ack', 'new-vault-recovery-done'],
  ['new-recovery-ack', 'new-recovery-done'],
  ['recover-new-ack', 'recover-done'],
];

// Any failure as one sentence for the user.
function describeError(error) {
  if (!error) return '未知错误';
  if (typeof error === 'string') return error;
  try {
    const message = error.message;
    if (message !== undefined && message !== null && message !== '') return String(message);
    return String(error);
  } catch (_) {
    return '未知错误';
  }
}

function createApp(bridge, host) {
  const win = host || (typeof window !== 'undefined' ? window : null);
  if (!win || !win.document) throw new Error('createApp 需要一个浏览器环境（window）');

  const state = {
    status: null,
    entries: [],
    selected: null,
    detail: null,
    kinds: [],
    devices: [],
    conflicts: [],
    busy: false,
    editor: null,
    import: null,
    recover: null,
    pendingNewRecovery: '',
    remembered: null,
    pendingVaultRecovery: '',
    syncError: '',
    serverShown: '',
    update: null,
    lastSync: null,
    unsubscribeSync: null,
    kindFilter: '',
    counts: {},
    total: 0,
  };

  const app = { bridge, win, doc: win.document, state, describeError };
  for (const name of HOOKS) app[name] = () => undefined;
  for (const install of features) install(app);

  const instance = { start: () => app.start(), _state: state };
  for (const name of ACTIONS) instance['_' + name] = (...args) => app[name](...args);
  // The internals, for the page tests and the test runners; not one of the
  // instance's listed members.
  Object.defineProperty(instance, '_app', { value: app, enumerable: false });
  return instance;
}

features.push(function installCore(app) {
  const { bridge, win, doc, state } = app;

  function el(id) {
    const node = doc.getElementById(id);
    if (!node) throw new Error('界面上没有这个元素：' + id);
    return node;
  }

  const make = (tag) => doc.createElement(tag);

  function setText(node, value) {
    node.textContent = value === undefined || value === null ? '' : String(value);
  }

  // A status line: text only, the error class exactly for failures, hidden
  // while empty.
  function showOutput(node, value, isError) {
    const shown = text(value);
    node.textContent = shown;
    node.classList.toggle('error', isError === true);
    node.hidden = shown === '';
  }

  function formatTime(millis) {
    if (millis === undefined || millis === null || millis === 0) return '';
    const date = new Date(Number(millis));
    if (Number.isNaN(date.getTime())) return '';
    const two = (n) => String(n).padStart(2, '0');
    return (
      String(date.getFullYear()).padStart(4, '0') +
      '-' +
      two(date.getMonth() + 1) +
      '-' +
      two(date.getDate()) +
      ' ' +
      two(date.getHours()) +
      ':' +
      two(date.getMinutes())
    );
  }

  function showView(name) {
    const target = VIEWS[name];
    const mainWasHidden = el(VIEWS.main).hidden;
    for (const [view, id] of Object.entries(VIEWS)) {
      const shown = id === target || (name === 'detail' && view === 'main');
      el(id).hidden = !shown;
    }
    if (name !== 'main' && name !== 'detail') setAccountMenu(false);
    if (mainWasHidden && !el(VIEWS.main).hidden) app.onMainShown();
  }

  function applyStatus(status) {
    state.status = status;
    const s = status && typeof status === 'object' ? status : {};
    const bound = Boolean(s.bound);
    const name = typeof s.login_name === 'string' ? s.login_name : '';
    setText(el('settings-account'), bound ? '已接账号：' + name : '本地库（还没有接账号）');
    setText(el('account-name'), bound && name !== '' ? name : '本地用户');
    setText(el('account-id'), bound ? '密库已安全解锁' : '仅保存在这台设备');
    // An address the user has typed since the page last wrote one stays
    // until it is saved or the settings are opened again (settings.js).
    const server = el('settings-server');
    if (server.value === state.serverShown) {
      server.value = typeof s.server_url === 'string' ? s.server_url : '';
      state.serverShown = server.value;
    }
    renderSyncChip(status);
  }

  // A failed sync ranks above pending changes: "待同步 3 条" would look like
  // work in progress and nobody would click it.
  function renderSyncChip(status) {
    const s = status && typeof status === 'object' ? status : {};
    const conflicts = Number(s.conflicts) || 0;
    const pending = Number(s.pending) || 0;
    let look;
    if (state.syncError) look = ['同步失败', 'chip warn', state.syncError];
    else if (conflicts > 0)
      look = ['冲突 ' + conflicts + ' 条', 'chip warn', '有改动撞在一起了，去「设置 → 冲突」里选一个版本'];
    else if (pending > 0) look = ['待同步 ' + pending + ' 条', 'chip pending', '点一下立即同步'];
    else if (!s.bound) look = ['未接账号', 'chip', '本地库的数据不会离开这台机器'];
    else look = ['已同步', 'chip ok', '已经是最新的'];
    const chip = el('sync-state');
    setText(chip, look[0]);
    chip.className = look[1];
    chip.title = look[2];
  }

  async function refreshStatus() {
    const status = await bridge.status();
    applyStatus(status);
    return status;
  }

  async function loadKinds() {
    const kinds = await bridge.entryKinds();
    state.kinds = Array.isArray(kinds) ? kinds : [];
    app.fillKindOptions();
    app.renderKindTree();
  }

  // Counts the reports of background passes, for enterMain.
  let passesReported = 0;

  async function enterMain() {
    showView('main');
    let seen = passesReported;
    await Promise.all([loadKinds(), app.refreshEntries(), refreshStatus()]);
    // The first pass after a sign-in, which the sign-in wakes, runs while
    // the sign-in's action reads the vault, and a pass that reports during
    // an action is not drawn: read again after each such report, so that
    // the first list shows what the pass brought (titles included) and not
    // the vault as it stood before it.
    while (state.busy && passesReported !== seen) {
      seen = passesReported;
      await Promise.all([app.refreshEntries(), refreshStatus()]);
    }
    return state.status;
  }

  // A new sign-in: a failure of the session before says nothing about this
  // one.
  function forgetSyncFailure() {
    state.syncError = '';
  }

  // Whether a pass may have changed what the drawer shows: it pulled or
  // pushed records, or recorded a conflict. The report names no entries, so
  // the drawer's entry is read again after any such pass.
  function passMoved(report) {
    if (!report || typeof report !== 'object') return false;
    return Number(report.pulled) > 0 || Number(report.pushed) > 0 || report.outcome === 'conflict';
  }

  // Set when a pass that moved records came while the drawer could not be
  // read again (a user action ran); the next pass reads it then.
  let detailBehind = false;

  // Reads the open entry again after a pass that moved records, or after
  // the first pass since one was missed: one read per pass at most.
  function followPassInDrawer(report) {
    if (!passMoved(report) && !detailBehind) return Promise.resolve();
    detailBehind = false;
    return app.refreshDetail();
  }

  async function doSync() {
    if (state.busy) return;
    state.busy = true;
    try {
      try {
        const report = await bridge.syncNow();
        // "running": another pass was under way, so this one did not run.
        // That pass reports through the sync event; until a pass that ran
        // says otherwise, an earlier failure stands.
        if (!report || report.outcome !== 'running') {
          state.syncError = report && report.error ? String(report.error) : '';
          state.lastSync = report;
        }
        await Promise.all([app.refreshEntries(), refreshStatus(), followPassInDrawer(report)]);
      } catch (error) {
        state.syncError = describeError(error);
        try {
          await refreshStatus();
        } catch (_) {
          // The status could not be read again: the chip still has to say
          // that the sync failed.
          renderSyncChip(state.status);
        }
      }
    } finally {
      state.busy = false;
    }
  }

  // The report of each background pass. A pass that reached the server and
  // moved records (pulled or pushed) ends an earlier failure; one that
  // changed nothing does not wipe its memory. During a user action nothing
  // is redrawn. A pass that moved records also reads the entry open in the
  // drawer again (its version, or what another device changed).
  function onPolledSync(report) {
    passesReported += 1;
    state.lastSync = report;
    if (report && report.error) state.syncError = String(report.error);
    else if (report && (Number(report.pulled) > 0 || Number(report.pushed) > 0)) state.syncError = '';
    if (state.busy) {
      if (passMoved(report)) detailBehind = true;
      return Promise.resolve();
    }
    return Promise.all([app.refreshEntries(), refreshStatus(), followPassInDrawer(report)]).then(
      () => undefined,
      () => undefined
    );
  }

  function subscribeToSync() {
    if (typeof bridge.onSync !== 'function') return;
    state.unsubscribeSync = bridge.onSync(onPolledSync);
  }

  let menuCloseTimer = null;

  function setAccountMenu(open) {
    el('account-menu').hidden = !open;
    el('account-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  // The pointer or the focus arriving keeps an open menu open; only a click
  // opens it, so the click that follows the pointer never shuts it again.
  function keepAccountMenuOpen() {
    if (menuCloseTimer !== null) win.clearTimeout(menuCloseTimer);
    menuCloseTimer = null;
  }

  function scheduleAccountMenuClose() {
    if (menuCloseTimer !== null) win.clearTimeout(menuCloseTimer);
    menuCloseTimer = win.setTimeout(() => {
      menuCloseTimer = null;
      setAccountMenu(false);
    }, 120);
  }

  function toggleAccountMenu(event) {
    event.stopPropagation();
    if (menuCloseTimer !== null) win.clearTimeout(menuCloseTimer);
    menuCloseTimer = null;
    setAccountMenu(el('account-menu').hidden);
  }

  function onKeyDown(event) {
    if (event.key !== 'Escape') return;
    if (!el('view-detail').hidden) app.backToList();
    else setAccountMenu(false);
  }

  // Empties every place that may hold a secret and closes every overlay,
  // whichever concern owns it; the lock's guarantee.
  function wipeSecrets() {
    for (const input of doc.querySelectorAll('input[type="password"]')) input.value = '';
    for (const id of LOCK_EMPTIES_VALUE) el(id).value = '';
    for (const id of LOCK_EMPTIES_TEXT) el(id).textContent = '';
    for (const id of LOCK_EMPTIES_CHILDREN) el(id).replaceChildren();
    el('detail-body').hidden = true;
    for (const [box, button] of LOCK_UNTICKS) {
      el(box).checked = false;
      el(button).disabled = true;
    }
    for (const overlay of doc.querySelectorAll('.overlay')) overlay.hidden = true;
    state.detail = null;
    state.selected = null;
    state.editor = null;
    state.import = null;
    state.recover = null;
    state.pendingNewRecovery = '';
    state.pendingVaultRecovery = '';
  }

  async function lockVault() {
    setAccountMenu(false);
    let status;
    try {
      status = await bridge.lock();
    } catch (_) {
      return;
    }
    applyStatus(status);
    app.clearDetail();
    app.closeEditor();
    app.closeImport();
    app.closePasswordDialog();
    app.showLogin();
    for (const id of ['login-password', 'register-name', 'register-password', 'register-confirm']) el(id).value = '';
    app.updateRegisterStrength();
    app.clearVaultRecoveryDialog();
    wipeSecrets();
    app.refreshLoginButton();
  }

  function tickEnables(box, button) {
    el(button).disabled = !el(box).checked;
  }

  function bind() {
    app.bindWindowChrome();
    const on = (id, event, handler) => el(id).addEventListener(event, handler);
    const click = (id, handler) => on(id, 'click', handler);

    on('login-name', 'input', () => app.refreshLoginButton());
    on('login-password', 'input', () => app.refreshLoginButton());
    click('login-go', () => app.submitLogin());
    click('login-use-remembered', () => app.submitLoginWithRemembered());
    click('login-forget', () => app.forgetRemembered());
    click('login-use-other', () => app.useAnotherLogin());
    click('to-register', () => app.showRegister());
    click('to-recover', () => app.openRecover());
    click('wechat-login', () =>
      showOutput(el('login-output'), '微信登录服务尚未接入，请先使用账号名和密码登录。', false)
    );
    on('register-name', 'input', () => app.refreshRegisterButton());
    on('register-confirm', 'input', () => app.refreshRegisterButton());
    on('register-password', 'input', () => app.updateRegisterStrength());
    click('register-go', () => app.submitRegister());
    click('to-login', () => app.showLogin());
    click('new-vault-recovery-copy', (event) =>
      app.copyToClipboard(state.pendingVaultRecovery, event.currentTarget)
    );
    on('new-vault-recovery-ack', 'change', () => tickEnables('new-vault-recovery-ack', 'new-vault-recovery-done'));
    click('new-vault-recovery-done', () => app.closeVaultRecoveryDialog());

    on('search', 'input', () => app.refreshEntries().catch(() => undefined));
    click('sync-state', () => doSync());
    click('to-settings', () => {
      setAccountMenu(false);
      app.clearDetail();
      app.openSettings();
    });
    click('settings-back', () => showView('main'));
    click('settings-save-server', () => app.saveServerUrl());
    click('settings-save-poll', () => app.savePollInterval());
    click('do-lock', () => lockVault());
    click('new-entry', () => app.openEditor(null));
    click('detail-back', () => app.backToList());
    click('detail-scrim', () => app.backToList());
    click('editor-cancel', () => app.closeEditor());
    click('editor-save', () => app.saveEditor());
    on('editor-kind', 'change', () => app.renderEditorFields());
    click('paste-fill', () => app.fillFromPaste());
    click('to-import', () => app.openImport());
    click('import-cancel', () => app.closeImport());
    click('import-parse', () => app.parseImport());
    click('import-run', () => app.runImport());
    click('update-check', () => app.checkForUpdate());
    click('update-install', () => app.installUpdate());
    click('to-change-password', () => app.openPasswordDialog());
    click('to-regenerate-recovery', () => app.regenerateRecovery());
    click('password-cancel', () => app.closePasswordDialog());
    click('password-save', () => app.savePassword());
    click('new-recovery-copy', (event) =>
      app.copyToClipboard(el('new-recovery-code').textContent, event.currentTarget)
    );
    on('new-recovery-ack', 'change', () => tickEnables('new-recovery-ack', 'new-recovery-done'));
    click('new-recovery-done', () => app.closeNewRecoveryDialog());
    click('recover-cancel', () => app.closeRecover());
    click('recover-go', () => app.submitRecoverCode());
    click('recover-finish', () => app.submitRecoverPassword());
    on('recover-new-ack', 'change', () => tickEnables('recover-new-ack', 'recover-done'));
    click('recover-done', () => app.finishRecover());
    click('recover-new-copy', (event) =>
      app.copyToClipboard(el('recover-new-code').textContent, event.currentTarget)
    );

    const cluster = el('account-cluster');
    for (const event of ['pointerenter', 'focusin']) cluster.addEventListener(event, keepAccountMenuOpen);
    for (const event of ['pointerleave', 'focusout']) cluster.addEventListener(event, scheduleAccountMenuClose);
    click('account-toggle', toggleAccountMenu);
    doc.addEventListener('click', (event) => {
      if (!cluster.contains(event.target)) setAccountMenu(false);
    });
    doc.addEventListener('keydown', onKeyDown);
  }

  function reportStartFailure(sentence) {
    try {
      Promise.resolve(bridge.reportSelfTest({ stage: 'start-failed', error: sentence })).catch(() => {});
    } catch (_) {
      // the report is a courtesy to whoever watches standard error
    }
  }

  async function chooseScreen() {
    try {
      const status = await bridge.status();
      applyStatus(status);
      if (status && status.self_test === true) {
        await app.runSelfTest();
        return;
      }
      const plan = await bridge.flowTestPlan();
      if (plan) {
        await app.runFlowTest(plan);
        return;
      }
      if (status && status.unlocked) await enterMain();
      else app.showLogin();
    } catch (error) {
      const sentence = describeError(error);
      reportStartFailure(sentence);
      app.showLogin();
      showOutput(el('login-output'), sentence, true);
    }
  }

  let started = false;

  // Binds and hides the boot line at once (a missing element throws here),
  // then resolves when the chosen screen is up.
  function start() {
    if (!started) {
      started = true;
      bind();
    }
    el('boot').hidden = true;
    if (!bridge.isDesktop) {
      app.showLogin();
      showOutput(el('login-output'), '这个界面要在 ZUV 密库桌面端里打开。', true);
      return Promise.resolve();
    }
    subscribeToSync();
    return chooseScreen();
  }

  Object.assign(app, {
    el,
    make,
    setText,
    showOutput,
    formatTime,
    showView,
    applyStatus,
    renderSyncChip,
    refreshStatus,
    loadKinds,
    enterMain,
    forgetSyncFailure,
    doSync,
    onPolledSync,
    subscribeToSync,
    setAccountMenu,
    keepAccountMenuOpen,
    scheduleAccountMenuClose,
    wipeSecrets,
    lockVault,
    bind,
    start,
  });
});
