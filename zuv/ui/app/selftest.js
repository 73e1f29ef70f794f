// The command-surface self-test: in the program's self-test mode the page
// calls every command once with the keys it sends in daily use, checks its
// own structure in the real web view, and reports each case through
// `report_self_test`. A case fails the run only when the shell refused its
// arguments (the call never reached the command); a command's own failure
// is expected here (the vault is locked, no server listens). A final probe
// with wrong keys proves that such a refusal would be noticed.
features.push(function installSelfTest(app) {
  const { bridge, win, doc, describeError } = app;
  const el = (id) => app.el(id);

  // The shell's argument refusals, told apart from a command's own errors
  // by their wording (the not-found refusal says "参数" as well).
  const REFUSAL_ENGLISH = /missing required key|invalid args/i;
  function isArgumentRefusal(text) {
    const s = String(text);
    return REFUSAL_ENGLISH.test(s) || s.includes('缺少') || s.includes('参数');
  }

  // Every view and overlay must hang directly off the body; the overlays
  // must compute display:none at start-up. A new overlay belongs in both.
  const DIRECT_CHILDREN = [
    'view-login',
    'view-register',
    'view-recover',
    'view-main',
    'view-detail',
    'view-settings',
    'import',
    'editor',
    'password',
    'new-recovery',
    'new-vault-recovery',
  ];
  const OVERLAYS = ['view-recover', 'import', 'editor', 'password', 'new-recovery', 'new-vault-recovery'];

  const TEST_UUID = '11111111-1111-4111-8111-111111111111';
  const TEST_LOGIN = 'selftest@zuv.test';
  const TEST_PASSWORD = 'x';

  const displayOf = (id) => win.getComputedStyle(el(id)).display;

  function checkDetailDrawer() {
    return Promise.resolve().then(() => {
      let detail;
      let main;
      try {
        app.showView('detail');
        detail = displayOf('view-detail');
        main = displayOf('view-main');
      } finally {
        app.showLogin();
      }
      if (detail === 'none')
        throw new Error('#view-detail 算出来的 display 是 none —— 用户看到的会是「整屏只剩背景色」');
      if (main === 'none') throw new Error('进了详情抽屉，底层列表（#view-main）却被藏起来：display=' + main);
      return '详情抽屉 display=' + detail + '，底层列表 display=' + main;
    });
  }

  function checkDirectChildren() {
    return Promise.resolve().then(() => {
      const notes = [];
      for (const id of DIRECT_CHILDREN) {
        const node = el(id);
        const parent = node.parentElement;
        if (parent !== doc.body) {
          const where = parent ? parent.id || parent.tagName : '(无)';
          notes.push(id + ' 挂在 #' + where + ' 里面');
        }
      }
      if (notes.length > 0)
        throw new Error(
          '这些没有直接挂在 body 上：' +
            notes.join('、') +
            '（嵌在某个 .view 里的话，那一屏被 showView 藏起来时它们就再也显示不出来 ——' +
            ' ' +
            '「点进详情就黑屏」就是这个形状）'
        );
      return DIRECT_CHILDREN.length + ' 个节点都直接挂在 body 上';
    });
  }

  function checkOverlaysHidden() {
    return Promise.resolve().then(() => {
      const notes = [];
      for (const id of OVERLAYS) {
        const display = displayOf(id);
        if (display !== 'none') notes.push(id + '=' + display);
      }
      if (notes.length > 0)
        throw new Error(
          '这些浮层在启动时是显示着的：' +
            notes.join('、') +
            '（多半是 CSS 里某条作者样式盖掉了 [hidden]，比如 `.overlay { display: flex }`）'
        );
      return OVERLAYS.length + ' 个浮层都藏好了';
    });
  }

  function describeUpdate(reply) {
    const r = reply && typeof reply === 'object' ? reply : {};
    if (r.available === true) return '有新版本 ' + r.version + '（当前 ' + r.current_version + '）';
    const current = r.current_version === undefined || r.current_version === null ? '?' : r.current_version;
    return '已经是最新（当前 ' + current + '）';
  }

  // The 37 cases in the order they run.
  function selfTestCases() {
    const interfaceCases = [
      ['界面：进详情时右侧抽屉与底层列表同时显示（计算样式）', checkDetailDrawer],
      ['界面：每一屏与每个浮层都必须直接挂在 body 上（嵌在别的屏里会整屏空白）', checkDirectChildren],
      ['界面：启动时每个浮层都必须是藏着的（按计算样式判断，不看 hidden 属性）', checkOverlaysHidden],
    ];
    const bridgeCases = [
      ['status', () => bridge.status()],
      ['list_entries', () => bridge.listEntries(null, null, null)],
      ['conflicts', () => bridge.conflicts()],
      ['devices', () => bridge.devices()],
      ['entry_kinds', () => bridge.entryKinds()],
      ['generate_password', () => bridge.generatePassword(12)],
      ['generate_recovery_code', () => bridge.generateRecoveryCode()],
      ['parse_paste', () => bridge.parsePaste('login', ['用户名: a', '密码: b'].join('\n'))],
      ['flow_test_plan', () => bridge.flowTestPlan()],
      ['check_update', () => bridge.checkUpdate().then(describeUpdate)],
      ['install_update', () => bridge.installUpdate()],
      [
        'parse_import',
        () => bridge.parseImport('login', ['name,url,username,password', '示例,https://example.com,a,b'].join('\n')),
      ],
      ['set_poll_interval', () => bridge.setPollInterval(20)],
      ['rebuild_indexes', () => bridge.rebuildIndexes()],
      ['事件订阅（后台同步那条通道）', () => bridge.__selfTestEventChannel()],
      ['get_entry', () => bridge.getEntry(TEST_UUID)],
      ['delete_entry', () => bridge.deleteEntry(TEST_UUID)],
      [
        'save_entry',
        () =>
          bridge.saveEntry({
            uuid: null,
            kind: 'login',
            title: '自检',
            category: null,
            tags: [],
            notes: '',
            fields: { username: 'selftest' },
          }),
      ],
      ['sync_now', () => bridge.syncNow()],
      ['change_password', () => bridge.changePassword(TEST_PASSWORD, 'kkkkkkkk')],
      ['open_vault_with_recovery', () => bridge.openVaultWithRecovery('a@b.c', 'LL-5')],
      ['complete_recovery', () => bridge.completeRecovery('kkkkkkkk')],
      ['regenerate_recovery', () => bridge.regenerateRecovery()],
      ['revoke_device', () => bridge.revokeDevice(1)],
      ['resolve_conflict', () => bridge.resolveConflict('u', true)],
      // Refused (plain http off loopback); then the address moves to a port
      // where nothing listens, so that register and login fail for want of
      // a connection before anything exists on a server.
      ['set_server_url', () => bridge.setServerUrl('http://example.com')],
      ['set_server_url_到没人监听的端口', () => bridge.setServerUrl('http://127.0.0.1:1')],
      ['register', () => bridge.register(TEST_LOGIN, TEST_PASSWORD, 'LL-5')],
      ['login', () => bridge.login(TEST_LOGIN, TEST_PASSWORD)],
      // Stored, read, used (the failed sign-in discards it) and forgotten:
      // nothing is left remembered.
      ['remember_password', () => bridge.rememberPassword(TEST_LOGIN, 'probe-secretkey-9')],
      ['remembered_login', () => bridge.rememberedLogin()],
      ['login_with_remembered', () => bridge.loginWithRemembered()],
      ['forget_password', () => bridge.forgetPassword()],
      ['lock', () => bridge.lock()],
    ];
    return interfaceCases.concat(bridgeCases).map(([cmd, action]) => ({ cmd, action }));
  }

  // Start and case reports go out without waiting; a failure to send one
  // is of no consequence.
  function sendAndForget(report) {
    try {
      Promise.resolve(bridge.reportSelfTest(report)).catch(() => {});
    } catch (_) {
      // nothing to do: the next report still goes out
    }
  }

  function runCase(testCase) {
    return new Promise((resolve) => resolve(testCase.action())).then(
      (value) => ({ cmd: testCase.cmd, ok: true, error: '', detail: typeof value === 'string' ? value : '' }),
      (error) => ({ cmd: testCase.cmd, ok: false, error: describeError(error) })
    );
  }

  function probeWrongKeys() {
    return new Promise((resolve) => resolve(bridge.__selfTestWrongArgs())).then(
      () => ({ rejected: false, error: '本该失败却成功了' }),
      (error) => {
        const sentence = describeError(error);
        return { rejected: isArgumentRefusal(sentence), error: sentence };
      }
    );
  }

  function endReport(results, negative) {
    const unbound = results.filter((r) => !r.ok && isArgumentRefusal(r.error));
    return {
      stage: 'done',
      ok: unbound.length === 0 && negative.rejected === true,
      bound: results.length,
      unbound,
      negative,
      results,
    };
  }

  async function runSelfTest() {
    const results = [];
    try {
      const cases = selfTestCases();
      sendAndForget({ stage: 'start', cases: cases.length });
      for (const testCase of cases) {
        sendAndForget({ stage: 'case', cmd: testCase.cmd });
        results.push(await runCase(testCase));
      }
      const negative = await probeWrongKeys();
      await bridge.reportSelfTest(endReport(results, negative));
    } catch (error) {
      const failure = {
        stage: 'done',
        ok: false,
        bound: results.length,
        unbound: [],
        negative: { rejected: false, error: describeError(error) },
        results,
      };
      try {
        await bridge.reportSelfTest(failure);
      } catch (_) {
        // the bridge cannot deliver any report: nothing is left to say it with
      }
    }
  }

  Object.assign(app, { runSelfTest, selfTestCases, isArgumentRefusal });
});
