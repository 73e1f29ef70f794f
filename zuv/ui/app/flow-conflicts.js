// Flow-test roles that make two devices collide over the test entry and
// resolve it both ways: `edit` moves the server ahead from the second
// device, `conflict` edits an outdated copy and keeps its own side,
// `servercopy` does the same and takes the server's side. The two sides are
// told apart by title and value together.
features.push(function installFlowConflicts(app) {
  const { bridge, flowRoles } = app;

  flowRoles.edit = (t) => {
    const { plan, assert, fieldValue, cleanPass } = t;
    return [
      {
        name: '登录（这台设备上还留着上一条同步下来的记录）',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.password);
          t.signedIn(status);
          assert(status.entries >= 1, '这台设备上应当还有那条记录，实际 ' + status.entries + ' 条');
          return status.login_name;
        },
      },
      {
        name: '同步一次（把本地对齐到服务端最新版本）',
        action: async () => {
          const report = await bridge.syncNow();
          cleanPass(report);
          return '拉了 ' + report.pulled + ' 条、推了 ' + report.pushed + ' 条';
        },
      },
      {
        name: '先确认拿到的还是第一台写的那个口令',
        action: async () => {
          const detail = await bridge.getEntry(plan.uuid);
          assert(fieldValue(detail, 'password') === plan.secret, '拿到的口令不是第一台写进去的那个');
          return '一致';
        },
      },
      {
        name: '把它改成第二个口令',
        action: async () => {
          const detail = await t.rewrite(plan.uuid, t.titleB, plan.secret_b);
          assert(fieldValue(detail, 'password') === plan.secret_b, '保存回给界面的口令不对');
          assert(detail.title === t.titleB, '标题是「' + detail.title + '」');
          return '已改成另一个值（标题也换了）';
        },
      },
      {
        name: '推上去（**这一步不该有冲突**：本地是以服务端最新版本为 base 改的）',
        action: async () => {
          const report = await bridge.syncNow();
          cleanPass(report);
          assert(report.conflicts === 0, '不该有冲突，实际 ' + report.conflicts + ' 条');
          assert(report.pushed >= 1, '一条都没推上去（pushed=' + report.pushed + '）');
          return '推了 ' + report.pushed + ' 条（服务端版本往前走了）';
        },
      },
      {
        name: '待同步清零',
        action: async () => {
          const status = await bridge.status();
          assert(status.pending === 0, '还有 ' + status.pending + ' 条待同步');
          return '0 条';
        },
      },
    ];
  };

  // The opening both conflict roles share: sign in without syncing first,
  // so that the local copy stays outdated, and change it locally.
  function outdatedEdit(t, secondName) {
    const { plan, assert, fieldValue } = t;
    return [
      {
        name: '登录（**故意不先同步**：要的就是一个落后的 base 版本）',
        action: async () => {
          const status = await bridge.login(plan.login_name, plan.password);
          t.signedIn(status);
          assert(status.pending === 0, '这台设备上不该有未推送的改动');
          return '本地停在旧版本上';
        },
      },
      {
        name: secondName,
        action: async () => {
          const detail = await t.rewrite(plan.uuid, t.title, plan.secret);
          assert(fieldValue(detail, 'password') === plan.secret, '本地这份没改成想要的值');
          return '本地已改，未推送';
        },
      },
    ];
  }

  flowRoles.conflict = (t) => {
    const { plan, assert, fieldValue, findByUuid, cleanPass } = t;
    return outdatedEdit(t, '本地改一条（还没推）').concat([
      {
        name: '同步：拉取不盖掉本地改动，推送必须撞上冲突',
        action: async () => {
          const report = await bridge.syncNow();
          assert(
            report.conflicts >= 1,
            '没检测到冲突（conflicts=' + report.conflicts + '）—— 本地那份改动可能被服务端盖掉了'
          );
          assert(report.pushed === 0, '冲突时一条都不该推上去（推送是整批事务），实际推了 ' + report.pushed);
          return '检测到 ' + report.conflicts + ' 条冲突';
        },
      },
      {
        name: '冲突列表里有这一条',
        action: async () => {
          const conflict = findByUuid(await bridge.conflicts(), plan.uuid);
          assert(conflict, '冲突列表里没有它');
          return '标题：' + conflict.title;
        },
      },
      {
        name: '详情里还是**本地**那个值（没被服务端那份盖掉）',
        action: async () => {
          const value = fieldValue(await bridge.getEntry(plan.uuid), 'password');
          assert(value !== plan.secret_b, '详情里出现了第二台设备那个值 —— 本地改动被盖掉了');
          assert(value === plan.secret, '详情里的口令既不是本地那份也不是服务端那份');
          return '还是我这份';
        },
      },
      {
        name: '列表里那条还在，标着冲突',
        action: async () => {
          const row = findByUuid(await t.listAll(), plan.uuid);
          assert(row, '列表里没有这一条');
          assert(row.title === t.title, '冲突期间标题变成了「' + row.title + '」');
          assert(row.sync_state === 'conflict', '同步状态是 ' + row.sync_state);
          return row.title;
        },
      },
      {
        name: '选择「保留我的」',
        action: async () => {
          await bridge.resolveConflict(plan.uuid, true);
          return '已选择保留本地那份';
        },
      },
      {
        name: '解决之后标题还在（这一格曾经丢过索引）',
        action: async () => {
          const row = findByUuid(await t.listAll(), plan.uuid);
          assert(row, '解决之后列表里没有这一条');
          assert(row.title === t.title, '解决之后标题变成了「' + row.title + '」—— 本地明文索引没补回来');
          return row.title;
        },
      },
      {
        name: '再同步一次：把「我的」推上去',
        action: async () => {
          const report = await bridge.syncNow();
          cleanPass(report);
          assert(report.pushed >= 1, '一条都没推上去（pushed=' + report.pushed + '）');
          return '推了 ' + report.pushed + ' 条';
        },
      },
      {
        name: '冲突清了、待同步也清了',
        action: async () => {
          const status = await bridge.status();
          assert(status.conflicts === 0, '还剩 ' + status.conflicts + ' 条冲突');
          assert(status.pending === 0, '还剩 ' + status.pending + ' 条待同步');
          return '0 / 0';
        },
      },
      {
        name: '推完之后标题还在',
        action: async () => {
          const row = findByUuid(await t.listAll(), plan.uuid);
          assert(row, '列表里没有这一条');
          assert(row.title === t.title, '推完之后标题变成了「' + row.title + '」');
          return row.title;
        },
      },
    ]);
  };

  flowRoles.servercopy = (t) => {
    const { plan, assert, fieldValue, findByUuid, cleanPass } = t;
    return outdatedEdit(t, '本地改成**自己**那一份（还没推）').concat([
      {
        name: '同步：必须撞上冲突',
        action: async () => {
          const report = await bridge.syncNow();
          assert(report.conflicts >= 1, '没检测到冲突（conflicts=' + report.conflicts + '）');
          assert(report.pushed === 0, '冲突时一条都不该推上去，实际推了 ' + report.pushed);
          return '检测到 ' + report.conflicts + ' 条冲突';
        },
      },
      {
        name: '选择「用服务器上的」',
        action: async () => {
          await bridge.resolveConflict(plan.uuid, false);
          return '已选择用服务端那份';
        },
      },
      {
        name: '详情里换成了**第二台设备**那一份（口令和标题都换了）',
        action: async () => {
          const detail = await bridge.getEntry(plan.uuid);
          const value = fieldValue(detail, 'password');
          assert(value !== plan.secret, '详情里还是我本地那份 —— 服务端那份没落下来');
          assert(value === plan.secret_b, '详情里的口令既不是本地那份也不是服务端那份');
          assert(detail.title === t.titleB, '详情里的标题是「' + detail.title + '」—— 服务端那份的标题没落下来');
          return '已经是服务端那份';
        },
      },
      {
        name: '冲突清了、列表显示的是服务端那份（标题不能丢）',
        action: async () => {
          // Both asked at once; they run one after the other natively.
          const [conflicts, list] = await Promise.all([bridge.conflicts(), t.listAll()]);
          const count = Array.isArray(conflicts) ? conflicts.length : 0;
          assert(Array.isArray(conflicts) && count === 0, '还剩 ' + count + ' 条冲突');
          const row = findByUuid(list, plan.uuid);
          assert(row, '列表里没有这一条');
          assert(row.title === t.titleB, '列表里的标题是「' + row.title + '」—— 服务端那份的索引没补回来');
          assert(row.sync_state === 'synced', '同步状态是 ' + row.sync_state);
          return row.title;
        },
      },
      {
        name: '再同步一次：什么都没得推（本地已丢弃，服务端不该涨版本）',
        action: async () => {
          const report = await bridge.syncNow();
          cleanPass(report);
          assert(report.pushed === 0, '推了 ' + report.pushed + ' 条 —— 本地那份本该被丢弃');
          return '推了 0 条';
        },
      },
    ]);
  };
});
