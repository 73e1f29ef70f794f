// The page's one channel to the program: one function per native command.
//
// Only this script touches the shell's script interface for commands and
// events (the window chrome in app.js uses its window operations). It leaves
// one global behind, `zuvBridge`; everything else in the page reaches the
// program through that object, so the page logic runs unchanged against any
// object offering the same functions (the page tests hand it one).
//
// Argument keys are exactly the keys the commands read: snake_case, except
// `loginName` and `recoveryCode` of register, login and remember_password.
// Replies and rejections pass through unchanged: a command's failure rejects
// with {"message": text}, a refusal of the shell with its own text.
(function (root) {
  'use strict';

  const NOT_DESKTOP = '这个界面必须在 ZUV 密库桌面端里运行';
  const NO_EVENTS = '这个页面不在 ZUV 密库桌面端的外壳里运行，没有事件接口';

  const shell = root && root.__zuvShell ? root.__zuvShell : null;
  const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke.bind(shell) : null;

  function call(command, args) {
    if (!invoke) return Promise.reject(new Error(NOT_DESKTOP));
    return invoke(command, args === undefined ? {} : args);
  }

  function events() {
    const e = shell && shell.event;
    return e && typeof e.listen === 'function' ? e : null;
  }

  const blankToNull = (value) => (value === undefined || value === null || value === '' ? null : value);

  function onSync(callback) {
    const channel = events();
    if (!channel) return () => {};
    let remove = null;
    let cancelled = false;
    const drop = () => {
      try {
        Promise.resolve(remove()).catch(() => {});
      } catch (_) {
        // the shell's removal failed; nothing is left to do about it
      }
    };
    try {
      channel
        .listen('zuv://sync', (message) => {
          const payload = message && message.payload !== undefined ? message.payload : null;
          callback(payload);
        })
        .then(
          (unlisten) => {
            remove = unlisten;
            if (cancelled) drop();
          },
          () => {}
        );
    } catch (_) {
      // a refused subscription only means no background refreshes
    }
    return () => {
      cancelled = true;
      if (remove) drop();
    };
  }

  const bridge = {
    isDesktop: invoke !== null,

    status: () => call('status', {}),
    lock: () => call('lock', {}),
    setServerUrl: (url) => call('set_server_url', { url }),
    register: (loginName, password, recoveryCode) => call('register', { loginName, password, recoveryCode }),
    login: (loginName, password) => call('login', { loginName, password }),
    rememberPassword: (loginName, password) => call('remember_password', { loginName, password }),
    forgetPassword: () => call('forget_password', {}),
    rememberedLogin: () => call('remembered_login', {}),
    loginWithRemembered: () => call('login_with_remembered', {}),
    listEntries: (keyword, kind, includeDeleted) =>
      call('list_entries', {
        keyword: blankToNull(keyword),
        kind: blankToNull(kind),
        include_deleted: includeDeleted === undefined || includeDeleted === null ? null : Boolean(includeDeleted),
      }),
    getEntry: (uuid) => call('get_entry', { uuid }),
    saveEntry: (payload) => call('save_entry', payload),
    deleteEntry: (uuid) => call('delete_entry', { uuid }),
    entryKinds: () => call('entry_kinds', {}),
    parsePaste: (kind, text) => call('parse_paste', { kind, text }),
    parseImport: (kind, text) => call('parse_import', { kind, text }),
    reportSelfTest: (report) => call('report_self_test', { report }),

    // Self-test probe: `kind` is missing on purpose, so the shell must refuse
    // the call before anything is saved.
    __selfTestWrongArgs: () => {
      const args = { recordKind: 'login', title: 'x' };
      return call('save_entry', args);
    },

    // Self-test probe: proves the page may listen to events at all, and
    // leaves no subscription behind.
    __selfTestEventChannel: () => {
      const channel = events();
      if (!channel) return Promise.reject(new Error(NO_EVENTS));
      return channel.listen('zuv://selftest', () => {}).then((unlisten) => Promise.resolve(unlisten()).then(() => 'ok'));
    },

    flowTestPlan: () => call('flow_test_plan', {}),
    syncNow: () => call('sync_now', {}),
    rebuildIndexes: () => call('rebuild_indexes', {}),
    setPollInterval: (seconds) => call('set_poll_interval', { seconds }),
    onSync,
    changePassword: (oldPassword, newPassword) =>
      call('change_password', { old_password: oldPassword, new_password: newPassword }),
    openVaultWithRecovery: (loginName, recoveryCode) =>
      call('open_vault_with_recovery', { login_name: loginName, recovery_code: recoveryCode }),
    completeRecovery: (newPassword) => call('complete_recovery', { new_password: newPassword }),
    regenerateRecovery: () => call('regenerate_recovery', {}),
    devices: () => call('devices', {}),
    revokeDevice: (deviceId) => call('revoke_device', { device_id: deviceId }),
    conflicts: () => call('conflicts', {}),
    resolveConflict: (uuid, useLocal) => call('resolve_conflict', { uuid, use_local: Boolean(useLocal) }),
    generateRecoveryCode: () => call('generate_recovery_code', {}),
    generatePassword: (length) =>
      call('generate_password', { length: length === undefined || length === null || length === 0 ? 20 : length }),
    checkUpdate: () => call('check_update', {}),
    installUpdate: () => call('install_update', {}),
  };

  if (root) root.zuvBridge = bridge;
  if (typeof module === 'object' && module && module.exports) module.exports = bridge;
})(typeof window !== 'undefined' ? window : undefined);
