// Flow-test roles around the account: `bulk` recognises a table and saves
// its rows as the import does, `change` changes the master password and
// checks that the device goes on working (and that the new recovery code
// really shows in its dialog), `recover` opens the vault on a new device
// with the recovery code alone and sets a new master password.
features.push(function installFlowAccount(app) {
  const { bridge, state, flowRoles } = app;
  const el = (id) => app.el(id);

  // The server's answer to a wrong password.
  const OLD_PASSWORD_REFUSED = /bad_credentials|账号名或密码不正确/;
  const BULK_TITLES = ['批量甲', '批量乙', '批量丙'];

  function bulkTable(secretB) {
    const rows = [
      ['批量甲', 'https://example.com/a', 'bulk-a', secretB, '第一条'],
      ['批量乙', 'https://example.org/b', 'bulk-b', secretB, '第二条'],
      ['批量丙', 'https://example.net/c', 'bulk-c', secretB, '第三条'],
    ];
    return ['name,url,username,password,note'].concat(rows.map((r) => r.join(','))).join('\n') + '\n';
  }

  const codeShape = (code, rekeyed) => 'ZU-…（' + code.length + ' 字符），重包了 ' + rekeyed + ' 份本地密文';
  const NO_NEW_CODE = '没有回一份新恢复码 —— 旧的那份已经作废了，用户必须拿到新的';

  flowRoles.bulk = (t) => {
    const { plan, assert } = t;
    let before = 0;
    let previews = [];
    return [
      {
        name: '登录（这一轮用它来批量导入）',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.password);
          t.signedIn(status);
          before = status.entries;
          return status.entries + ' 条（导入前）';
        },
      },
      {
        name: '识别一段 CSV（三条）',
        action: async () => {
          const list = await bridge.parseImport('login', bulkTable(plan.secret_b));
          const count = Array.isArray(list) ? list.length : 0;
          assert(count === 3, '应当认出三条，实际 ' + count);
          assert(list[0].title === '批量甲', '第一条标题是「' + list[0].title + '」');
          assert(!list.some((p) => p.needs_title === true), '这三条都该有标题');
          previews = list;
          return count + ' 条：' + list.map((p) => p.title).join('、');
        },
      },
      {
        name: '识别本身**不该**往库里写任何东西',
        action: async () => {
          const status = await bridge.status();
          assert(status.entries === before, '只是识别了一下，条目数就变了（' + before + ' → ' + status.entries + '）');
          return '还是 ' + status.entries + ' 条';
        },
      },
      {
        name: '逐条保存（界面上是「全部导入」那一下）',
        action: async () => {
          for (const p of previews) {
            await bridge.saveEntry({
              uuid: null,
              kind: p.kind,
              title: p.title,
              category: p.category || null,
              tags: p.tags || [],
              notes: p.notes || '',
              fields: p.fields || {},
            });
          }
          const status = await bridge.status();
          const expected = before + 3;
          assert(status.entries === expected, '导入三条之后应当是 ' + expected + ' 条，实际 ' + status.entries);
          return status.entries + ' 条';
        },
      },
      {
        name: '三条都在列表里（标题对得上）',
        action: async () => {
          const rows = await t.listAll();
          for (const title of BULK_TITLES)
            assert(
              rows.some((r) => r && r.title === title),
              '列表里没有「' + title + '」'
            );
          return rows.length + ' 条';
        },
      },
      {
        name: '推上去',
        action: async () => {
          const report = await bridge.syncNow();
          t.cleanPass(report);
          assert(report.pushed >= 3, '三条都该被推上去，实际 ' + report.pushed);
          return '推了 ' + report.pushed + ' 条';
        },
      },
    ];
  };

  // The new recovery code in its dialog, as the settings button shows it:
  // what the user sees, not what the command returned.
  async function newCodeInDialog() {
    await app.regenerateRecovery();
    const shown = el('new-recovery-code').textContent;
    const line = el('recovery-output').textContent;
    if (!shown.startsWith('ZU-'))
      throw new Error(
        '对话框里那份新恢复码是空的／形状不对：' +
          JSON.stringify(shown) +
          '（界面上的提示是：' +
          JSON.stringify(line) +
          '）' +
          '—— 若那里写着「请求太频繁」，那是限流而不是界面 bug：' +
          '对着生产跑整套流程时要先把额度调大。'
      );
    if (shown !== state.pendingNewRecovery) throw new Error('对话框里显示的和记下来的那一份不是同一个');
    if (el('new-recovery').hidden) throw new Error('对话框没打开');
    return '对话框里显示 ' + shown.length + ' 字符的恢复码（值不打印）';
  }

  function decrypts(t, failure) {
    return async () => {
      const detail = await bridge.getEntry(t.plan.uuid);
      t.assert(t.fieldValue(detail, 'password') === t.plan.secret, failure);
      return '口令一致';
    };
  }

  function oldPasswordRefused(t, name, password) {
    return {
      name,
      fails: OLD_PASSWORD_REFUSED,
      action: async () => {
        await bridge.lock();
        return bridge.login(t.plan.login_name, password);
      },
    };
  }

  const lockStep = (t) => ({ name: '锁定', action: async () => t.locked(await bridge.lock()) });

  flowRoles.change = (t) => {
    const { plan, assert } = t;
    return [
      {
        name: '登录（用**当前**那个主密码）',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.password);
          t.signedIn(status);
          return status.login_name;
        },
      },
      {
        name: '同步一次（对齐一下）',
        action: async () => {
          const report = await bridge.syncNow();
          t.cleanPass(report);
          return '拉了 ' + report.pulled + ' 条';
        },
      },
      {
        name: '改主密码（旧 → 新）',
        action: async () => {
          const result = await bridge.changePassword(plan.password, plan.new_password);
          assert(result && t.isRecoveryCode(result.recovery_code), NO_NEW_CODE);
          return codeShape(result.recovery_code, result.rekeyed_records);
        },
      },
      {
        name: '换完之后**本机立刻还能同步**（令牌交接的那一格）',
        action: async () => {
          const report = await bridge.syncNow();
          const error = report ? report.error : report;
          assert(report && (error === '' || error === null || error === undefined), '换完密码之后同步失败了：' + error);
          return '还能同步（拉了 ' + report.pulled + ' 条）';
        },
      },
      { name: '新恢复码**真的显示在对话框里**（走真实界面那条路，从 DOM 读）', action: newCodeInDialog },
      { name: '条目还解得开（**库密钥没变**，所以不用重新加密）', action: decrypts(t, '换完密码之后解不开了') },
      lockStep(t),
      {
        name: '用**新**主密码登录',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.new_password);
          assert(status && status.unlocked === true, '新密码登不上 —— auth_hash 没换掉');
          return '新密码可用';
        },
      },
      { name: '再解开一次（新密码包着同一把库密钥）', action: decrypts(t, '用新密码登录之后解不开了') },
      oldPasswordRefused(t, '锁定之后用**旧**主密码登录 —— 必须失败', plan.password),
    ];
  };

  flowRoles.recover = (t) => {
    const { plan, assert } = t;
    const steps = [
      {
        name: '用恢复码打开库（**没有主密码**）',
        action: async () => {
          const status = await bridge.openVaultWithRecovery(plan.login_name, plan.recovery_code);
          assert(status && status.unlocked === true, '恢复码没有把库打开');
          assert(status.entries === 0, '这台新设备上居然有 ' + status.entries + ' 条');
          assert(status.bound === false, '打开库之后不该已经是「已接账号」—— 那一步还没做');
          return '库密钥拿回来了（还没接上账号）';
        },
      },
      {
        name: '设一个新主密码（这一步用的是恢复流程发的那个令牌）',
        action: async () => {
          const result = await bridge.completeRecovery(plan.new_password);
          const status = await bridge.status();
          assert(result && t.isRecoveryCode(result.recovery_code), NO_NEW_CODE);
          assert(status.bound === true, '设完新密码之后还是没有接到账号上（绑定没落盘）');
          return codeShape(result.recovery_code, result.rekeyed_records) + '，账号已接上';
        },
      },
      {
        name: '从服务器拉下来',
        action: async () => {
          const report = await bridge.syncNow();
          t.cleanPass(report);
          assert(report.pulled >= 1, '一条都没拉下来（pulled=' + report.pulled + '）');
          return '拉了 ' + report.pulled + ' 条';
        },
      },
      {
        name: '解开那条密文（**库密钥没变**，所以条目不用重新加密也解得开）',
        action: decrypts(t, '恢复之后解出来的口令对不上 —— 恢复码换回来的不是同一把库密钥'),
      },
      lockStep(t),
      {
        name: '用**新**主密码登录',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.new_password);
          assert(status && status.unlocked === true, '新密码登不上 —— auth_hash 没换掉');
          assert(status.bound === true, '登录之后没有接到账号上');
          return '新密码可用';
        },
      },
      { name: '再解开一次（新密码包着同一把库密钥）', action: decrypts(t, '用新密码重新登录之后解不开了') },
    ];
    if (plan.password_old !== '')
      steps.push(oldPasswordRefused(t, '锁定之后用**旧**主密码登录 —— 必须失败', plan.password_old));
    return steps;
  };
});
