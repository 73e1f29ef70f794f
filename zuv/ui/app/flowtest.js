// The flow test: in the program's flow-test mode the page plays one role of
// a chain of launches that an outside driver runs against a real server
// (scripts/verify-flow), one step after another, and stops at the first
// step that does not succeed. This file holds the runner, its helpers and
// shared checks, the opening steps every device runs, and the roles `code`,
// `seed` and `verify`; the other roles add their step lists to `flowRoles`
// from their own files (flow-conflicts.js, flow-account.js).
features.push(function installFlowTest(app) {
  const { bridge, win, describeError } = app;
  const el = (id) => app.el(id);

  const TITLE = '流程自检条目';
  const TITLE_B = TITLE + '（第二台改的）';
  const EXAMPLE_URL = 'https://example.com/login';
  const PLAN_KEYS = [
    'role',
    'server_url',
    'login_name',
    'password',
    'uuid',
    'secret',
    'secret_b',
    'recovery_code',
    'new_password',
    'password_old',
  ];

  // Role name → function(t) giving that role's steps, each {name, action,
  // fails}; `t` is the run's toolbox (flowToolbox).
  const flowRoles = Object.create(null);

  function assert(condition, text) {
    if (!condition) throw new Error(text);
  }

  // Resolves once `predicate` holds (checked at once, then every 30 ms; a
  // throw counts as not holding); rejects when the time is up.
  function waitFor(predicate, description, limit) {
    const ms = limit === undefined ? 3000 : limit;
    return new Promise((resolve, reject) => {
      const deadline = Date.now() + ms;
      const check = () => {
        let holds = false;
        try {
          holds = Boolean(predicate());
        } catch (_) {
          holds = false;
        }
        if (holds) resolve();
        else if (Date.now() >= deadline) reject(new Error('等待超时：' + description));
        else win.setTimeout(check, 30);
      };
      check();
    });
  }

  function fieldValue(detail, key) {
    const fields = detail && Array.isArray(detail.fields) ? detail.fields : [];
    const field = fields.find((f) => f && f.key === key);
    return field ? field.value : null;
  }

  function findByUuid(list, uuid) {
    const rows = Array.isArray(list) ? list : [];
    return rows.find((row) => row && row.uuid === uuid) || null;
  }

  const isRecoveryCode = (value) => typeof value === 'string' && value.startsWith('ZU-');

  // The shared checks.
  function signedIn(status) {
    assert(status && status.unlocked === true, '登录之后没有解锁');
    assert(status.bound === true, '登录之后没有接到账号上');
  }

  function cleanPass(report) {
    const error = report ? report.error : report;
    assert(report && (error === '' || error === null || error === undefined), '同步报错：' + error);
  }

  function locked(status) {
    assert(status && status.unlocked === false, '锁定之后还是解锁状态');
    return '已锁定';
  }

  // One step run by `step` appends its record to `records`; a failure
  // rejects with "{name}：{reason}". With `fails` (a pattern), the step must
  // fail for a reason that matches it.
  function makeFlowStep(records) {
    return function step(name, action, options) {
      const fails = options && options.fails ? options.fails : null;
      const failWith = (detail, reason) => {
        records.push({ name, ok: false, detail });
        throw new Error(name + '：' + reason);
      };
      return new Promise((resolve) => resolve(action())).then(
        (result) => {
          if (fails) failWith('本该失败却成功了', '本该失败却成功了');
          records.push({ name, ok: true, detail: result === null || result === undefined ? '' : String(result) });
          return result;
        },
        (error) => {
          const sentence = describeError(error);
          if (!fails) failWith(sentence, sentence);
          if (!fails.test(sentence)) failWith('失败的原因不对：' + sentence, '失败的原因不对：' + sentence);
          records.push({ name, ok: true, detail: '按预期被拒绝了：' + sentence });
        }
      );
    };
  }

  // What every role's steps work with.
  function flowToolbox(plan, artifacts) {
    const t = {
      app,
      bridge,
      plan,
      artifacts,
      title: TITLE,
      titleB: TITLE_B,
      exampleUrl: EXAMPLE_URL,
      assert,
      waitFor,
      fieldValue,
      findByUuid,
      isRecoveryCode,
      signedIn,
      cleanPass,
      locked,
      // Every part of the test entry sent again: the saved version differs
      // from the stored one in title and value only.
      rewrite(uuid, title, value) {
        return bridge.saveEntry({
          uuid,
          kind: 'login',
          title,
          category: '自检',
          tags: ['自检'],
          notes: '流程自检写进去的',
          fields: { username: plan.login_name, password: value, urls: EXAMPLE_URL },
        });
      },
      listAll: () => bridge.listEntries(null, null, null),
    };
    return t;
  }

  // The two steps every device runs before its role.
  function prologue(t) {
    const { plan } = t;
    return [
      {
        name: '设置服务端地址',
        action: async () => {
          const status = await bridge.setServerUrl(plan.server_url);
          assert(status && status.server_url === plan.server_url, '设置之后状态里是「' + (status && status.server_url) + '」');
          return status.server_url;
        },
      },
      {
        name: '关掉后台轮询（免得和这里的同步撞车）',
        action: async () => {
          const status = await bridge.setPollInterval(0);
          assert(status && status.poll_interval_secs === 0, '生效的间隔是 ' + (status && status.poll_interval_secs));
          return '每 0 秒（已关闭）';
        },
      },
    ];
  }

  flowRoles.code = (t) => [
    {
      name: '生成一份恢复码（账号还没建，所以它此刻不是凭据）',
      action: async () => {
        const code = await bridge.generateRecoveryCode();
        assert(isRecoveryCode(code), '恢复码形状不对：' + code);
        t.artifacts.recovery_code = code;
        return code;
      },
    },
  ];

  flowRoles.seed = (t) => {
    const { plan, artifacts } = t;
    return [
      {
        name: '生成恢复码',
        action: async () => {
          if (plan.recovery_code !== '') return 'ZU-…（任务书给的，' + plan.recovery_code.length + ' 字符）';
          const code = await bridge.generateRecoveryCode();
          assert(isRecoveryCode(code), '恢复码形状不对：' + code);
          plan.recovery_code = code;
          return 'ZU-…（' + code.length + ' 字符）';
        },
      },
      {
        name: '注册云库',
        action: async () => {
          const status = await bridge.register(plan.login_name, plan.password, plan.recovery_code);
          assert(status && status.unlocked === true, '注册之后没有解锁');
          assert(status.bound === true, '注册之后没有接到账号上');
          return status.login_name;
        },
      },
      {
        name: '保存一条登录口令',
        action: async () => {
          const detail = await bridge.saveEntry({
            uuid: null,
            kind: 'login',
            title: TITLE,
            category: '自检',
            tags: ['自检'],
            notes: '流程自检写进去的',
            fields: { username: plan.login_name, password: plan.secret, urls: EXAMPLE_URL },
          });
          assert(detail && typeof detail.uuid === 'string' && detail.uuid !== '', '保存没有回 uuid');
          artifacts.uuid = detail.uuid;
          assert(fieldValue(detail, 'password') === plan.secret, '保存回给界面的口令和交上去的不一样');
          assert(fieldValue(detail, 'username') === plan.login_name, '保存回给界面的用户名对不上');
          return detail.uuid;
        },
      },
      {
        name: '再取一次（密文解得回来）',
        action: async () => {
          const detail = await bridge.getEntry(artifacts.uuid);
          assert(fieldValue(detail, 'password') === plan.secret, '取回来的口令对不上');
          assert(detail.title === TITLE, '标题是「' + detail.title + '」');
          return '口令一致';
        },
      },
      {
        name: '列表里能看到它，而且标着待同步',
        action: async () => {
          const row = findByUuid(await t.listAll(), artifacts.uuid);
          assert(row, '列表里没有这一条');
          assert(row.title === TITLE, '列表里的标题是「' + row.title + '」');
          assert(row.sync_state === 'dirty', '同步状态是 ' + row.sync_state);
          return row.kind_label;
        },
      },
      {
        name: '推到服务器上',
        action: async () => {
          const report = await bridge.syncNow();
          cleanPass(report);
          assert(report.pushed >= 1, '一条都没推上去（pushed=' + report.pushed + '）');
          return '推了 ' + report.pushed + ' 条';
        },
      },
      {
        name: '待同步清零',
        action: async () => {
          const status = await bridge.status();
          assert(status.pending === 0, '还有 ' + status.pending + ' 条待同步');
          assert(status.entries >= 1, '库里没有条目');
          return status.entries + ' 条';
        },
      },
      {
        name: '设备列表里有自己',
        action: async () => {
          const list = await bridge.devices();
          const current = (Array.isArray(list) ? list : []).filter((d) => d && d.current === true);
          assert(current.length === 1, '标着「当前设备」的有 ' + current.length + ' 个');
          return current[0].device_name;
        },
      },
      {
        name: '没有冲突',
        action: async () => {
          const list = await bridge.conflicts();
          const count = Array.isArray(list) ? list.length : 0;
          assert(Array.isArray(list) && count === 0, '有 ' + count + ' 条冲突');
          return '0 条';
        },
      },
      { name: '锁定', action: async () => locked(await bridge.lock()) },
      {
        name: '用主密码重新登录',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.password);
          signedIn(status);
          return status.login_name;
        },
      },
      {
        name: '重新登录之后还解得开同一条',
        action: async () => {
          const detail = await bridge.getEntry(artifacts.uuid);
          assert(fieldValue(detail, 'password') === plan.secret, '重新登录之后解出来的口令对不上');
          return '口令一致';
        },
      },
    ];
  };

  // Opening the drawer from the list as a user would: the drawer and the
  // list behind it must both show, judged by the computed style.
  async function openDrawerFromList() {
    await app.refreshEntries();
    const item = el('entry-list').firstElementChild;
    assert(item, '列表里一行都没有，点不进详情');
    const target = item.querySelector('.entry-open') || item;
    target.dispatchEvent(new win.MouseEvent('click', { bubbles: true, cancelable: true }));
    await waitFor(() => el('detail-body').childElementCount > 0, '详情页渲染出来');
    const detail = win.getComputedStyle(el('view-detail')).display;
    const main = win.getComputedStyle(el('view-main')).display;
    assert(
      detail !== 'none',
      '#view-detail 算出来的 display 是 none —— 用户看到的就是「整屏只剩背景色」' +
        '（多半是它没直接挂在 body 上，而是嵌在某个 .view 里面）'
    );
    assert(main !== 'none', '打开详情抽屉后，底层列表被藏起来：display=' + main);
    el('detail-back').dispatchEvent(new win.MouseEvent('click', { bubbles: true, cancelable: true }));
    await waitFor(() => win.getComputedStyle(el('view-main')).display !== 'none', '返回列表');
    return '详情抽屉 display=' + detail + '，底层列表 display=' + main + '，关闭也正常';
  }

  flowRoles.verify = (t) => {
    const { plan } = t;
    return [
      {
        name: '在空库上用主密码登录',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.password);
          signedIn(status);
          assert(status.entries === 0, '这台新设备登录后本地就有 ' + status.entries + ' 条');
          return status.login_name;
        },
      },
      {
        name: '从服务器拉下来',
        action: async () => {
          const report = await bridge.syncNow();
          cleanPass(report);
          assert(report.pulled >= 1, '一条都没拉下来（pulled=' + report.pulled + '）');
          return '拉了 ' + report.pulled + ' 条';
        },
      },
      {
        name: '列表里有第一台设备写的那一条',
        action: async () => {
          const row = findByUuid(await t.listAll(), plan.uuid);
          assert(row, '列表里没有 ' + plan.uuid);
          assert(row.deleted === false, '这一条在服务器上是墓碑');
          assert(row.sync_state === 'synced', '同步状态是 ' + row.sync_state);
          return row.title;
        },
      },
      {
        name: '解开它的密文（口令逐字一致）',
        action: async () => {
          const detail = await bridge.getEntry(plan.uuid);
          assert(fieldValue(detail, 'password') === plan.secret, '第二台设备解出来的口令和第一台写进去的不一样');
          assert(fieldValue(detail, 'username') === plan.login_name, '第二台设备解出来的用户名对不上');
          return '口令一致';
        },
      },
      {
        name: '拉下来之后补上了本地索引（搜得到）',
        action: async () => {
          const list = await bridge.listEntries(plan.login_name, null, null);
          assert(findByUuid(list, plan.uuid), '按用户名搜不到那一条（索引没补上）');
          return '搜到 ' + list.length + ' 条';
        },
      },
      {
        name: '本地也是干净的（没有待推送、没有冲突）',
        action: async () => {
          const status = await bridge.status();
          assert(status.pending === 0, '新设备上居然有 ' + status.pending + ' 条待同步');
          assert(status.conflicts === 0, '有 ' + status.conflicts + ' 条冲突');
          return status.entries + ' 条';
        },
      },
      { name: '点一条打开详情抽屉：抽屉与列表同时显示（计算样式）', action: openDrawerFromList },
    ];
  };

  function sendAndForget(report) {
    try {
      Promise.resolve(bridge.reportSelfTest(report)).catch(() => {});
    } catch (_) {
      // the start report is a courtesy; the end report is what counts
    }
  }

  async function runFlowTest(givenPlan) {
    const source = givenPlan && typeof givenPlan === 'object' ? givenPlan : {};
    const plan = {};
    for (const key of PLAN_KEYS) plan[key] = typeof source[key] === 'string' ? source[key] : '';
    const steps = [];
    const artifacts = { login_name: plan.login_name, uuid: plan.uuid };
    const role = plan.role;
    const t = flowToolbox(plan, artifacts);
    const lists = Object.create(null);
    for (const name of Object.keys(flowRoles)) lists[name] = flowRoles[name](t);

    const report = (ok, error) =>
      bridge.reportSelfTest({
        stage: 'done',
        kind: 'flow',
        role,
        ok,
        error,
        stopped: ok || steps.length === 0 ? '' : steps[steps.length - 1].name,
        steps,
        artifacts,
      });

    if (!Object.prototype.hasOwnProperty.call(lists, role)) return report(false, '认不出来的角色：' + role);
    const run = role === 'code' ? lists[role] : prologue(t).concat(lists[role]);
    sendAndForget({ stage: 'flow-start', role, steps: run.length });
    const step = makeFlowStep(steps);
    try {
      for (const s of run) await step(s.name, s.action, s);
    } catch (error) {
      return report(false, describeError(error));
    }
    return report(true, '');
  }

  Object.assign(app, { runFlowTest, flowRoles, makeFlowStep, waitFor });
});
