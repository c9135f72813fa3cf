// Torvane KIVO Vantle: the workbench page. One state object, server calls to
// /api/info, /api/cases and /api/run, result views, tools and the
// verification panel. Every text from a document, a reply or a file name
// goes into markup through escapeHtml, or in as textContent.
(function () {
  'use strict';

  var PALETTE = ['#0F3D75', '#B48A3E', '#0D9488', '#DC2626', '#6366F1', '#D97706'];
  var state = {
    info: null, cases: [], activeCaseId: null, filename: 'hot-oil-70km.kivo', mode: 'solve',
    lastCheck: null, lastRun: null, lastBinSha256: '', lastInputSha256: '', lastTimestampUtc: '',
    opParams: [], sweepRows: [], selectedSeriesCols: [], defaultTransientCols: [], varSearchQuery: '', busy: false,
    // The run behind lastRun: the document text it was computed from and the
    // digests, time and command of its reply; the sweep's base document.
    lastRunDoc: null, sweepDoc: null
  };
  // The per-launch run token arrives in the page address's fragment.
  var token = (function () {
    var m = /(?:^#|&)t=([0-9a-f]+)/.exec(location.hash || '');
    return m ? m[1] : '';
  })();
  var steadyView = { groups: [], groupIndex: 0, bar: false, highlights: [], values: [] };
  var toastTimer = null;

  function $(id) { return document.getElementById(id); }
  function escapeHtml(text) {
    return String(text == null ? '' : text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function expForm(v, d) {
    if (!isNum(v)) return '—';
    var s = v.toExponential(d), i = s.indexOf('e');
    var e = parseInt(s.slice(i + 1), 10);
    return s.slice(0, i) + 'e' + (e < 0 ? '-' : '+') + Math.abs(e);
  }
  function fmtNum(v, decimals) {
    if (!isNum(v)) return '—';
    if (decimals != null) return v.toFixed(decimals);
    if (v === 0) return '0';
    var a = Math.abs(v);
    if (a >= 1e5 || a < 1e-3) return expForm(v, 4);
    if (a >= 100) return v.toFixed(2);
    return v.toFixed(4);
  }
  function fmtSmartKpi(path, value, unit) {
    path = path || ''; unit = unit || '';
    if (/T_avg$/.test(path) || unit === 'K') return { num: fmtNum(value, 2), unit: unit === '1' ? '' : unit };
    // The unit shown is the one the program's reply gives, never one guessed from the name.
    if (path.indexOf('dP_total_MPa') >= 0 || path.indexOf('dP_MPa') >= 0) return { num: fmtNum(value, 4), unit: unit === '1' ? '' : unit };
    return { num: fmtNum(value), unit: unit && unit !== '1' ? unit : '' };
  }
  function firstLine(text) {
    var lines = String(text || '').split(/\r?\n/);
    for (var i = 0; i < lines.length; i++) if (lines[i].trim()) return lines[i].trim();
    return String(text || '').trim().split(/\r?\n/)[0] || '';
  }
  function showToast(text) {
    var t = $('toast');
    t.textContent = text; t.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.hidden = true; }, 2400);
  }
  function setDiagnostic(kind, badge, message) {
    var b = $('diag-badge');
    b.className = 'diag-badge ' + kind; b.textContent = badge;
    $('diag-msg').textContent = message;
  }
  function switchTab(name) {
    Array.prototype.forEach.call(document.querySelectorAll('.tab'), function (t) {
      t.setAttribute('aria-selected', t.getAttribute('data-tab') === name ? 'true' : 'false');
    });
    Array.prototype.forEach.call(document.querySelectorAll('.panel'), function (p) {
      p.classList.toggle('active', p.id === 'panel-' + name);
    });
  }
  function activeCase() {
    for (var i = 0; i < state.cases.length; i++) if (state.cases[i].id === state.activeCaseId) return state.cases[i];
    return null;
  }
  function exeName() { return (state.info && state.info.kivo_bin_name) || 'kivo'; }
  function copyText(text) {
    if (!navigator.clipboard || !navigator.clipboard.writeText) return Promise.reject(new Error('clipboard'));
    return navigator.clipboard.writeText(text);
  }
  function download(name, type, text) {
    var blob = new Blob([text], { type: type });
    var a = document.createElement('a');
    a.href = URL.createObjectURL(blob); a.download = name;
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(function () { URL.revokeObjectURL(a.href); }, 1000);
  }

  // ---- editor ----
  function updateLineNumbers(marked) {
    var text = $('source').value;
    var n = text.split('\n').length, nums = [];
    for (var i = 1; i <= n; i++) nums.push(i === marked ? '<span class="mark">' + i + '</span>' : i);
    $('line-numbers').innerHTML = nums.join('\n');
    var kb = (new TextEncoder().encode(text).length / 1024).toFixed(1);
    $('file-stats').textContent = n + ' 行 · ' + kb + ' KB · UTF-8 XML';
  }
  function updateModeFields() { $('sim-fields').style.display = state.mode === 'simulate' ? '' : 'none'; }

  // ---- case list ----
  var ICONS = {
    bolt: '<path d="M8 1 L3 8 H7 L6 13 L11 6 H7 Z" stroke="#B48A3E"/>',
    wave: '<path d="M1 10 V4 H4 V10 H7 V4 H10 V10 H13" stroke="#0D9488"/>',
    buses: '<path d="M2 3 H12 M2 11 H12 M4 3 V11 M10 3 V11" stroke="#0F3D75"/>',
    flask: '<path d="M5 1 V5 L2 12 H12 L9 5 V1" stroke="#6366F1"/>',
    pendulum: '<path d="M2 1 H12 M7 1 L10 9" stroke="#475569"/><circle cx="10.5" cy="10.5" r="2" stroke="#475569"/>',
    pipe: '<path d="M1 4 H13 M1 10 H13 M3 2 V12 M11 2 V12" stroke="#0F3D75"/>'
  };
  function iconFor(id) {
    var k = /^emt-/.test(id) ? 'bolt' : /^hybrid-/.test(id) ? 'wave' :
      (id === 'ieee14-acpf' || id === 'illcond-high-rx-feeder-steady') ? 'buses' :
      id === 'robertson-stiff' ? 'flask' : id === 'pendulum-index3' ? 'pendulum' : 'pipe';
    return '<svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke-width="1.5">' + ICONS[k] + '</svg>';
  }
  function renderCaseList() {
    $('case-count').textContent = state.cases.length + ' 算例';
    $('case-list').innerHTML = state.cases.map(function (c) {
      return '<button class="case' + (c.id === state.activeCaseId ? ' active' : '') + '" data-id="' + escapeHtml(c.id) + '">' +
        '<div class="row1">' + iconFor(c.id) + '<span class="name">' + escapeHtml(c.title) + '</span>' +
        '<span class="mode-tag ' + (c.mode === 'simulate' ? 'simulate' : 'solve') + '">' + escapeHtml(c.badge) + '</span></div>' +
        '<div class="file">' + escapeHtml(c.filename) + '</div><div class="sub">' + escapeHtml(c.subtitle) + '</div></button>';
    }).join('');
  }

  function resetResults() {
    $('results-empty').hidden = false; $('results-content').hidden = true;
    $('kpi-rows').innerHTML = '<div class="placeholder">运行求解后显示真实物理量、残差与耗时</div>';
  }

  function selectCase(id, autoCheck) {
    var c = null;
    for (var i = 0; i < state.cases.length; i++) if (state.cases[i].id === id) c = state.cases[i];
    if (!c) return;
    state.activeCaseId = c.id; state.filename = c.filename; state.mode = c.mode === 'simulate' ? 'simulate' : 'solve';
    state.lastRun = null; state.lastRunDoc = null; state.sweepRows = []; state.sweepDoc = null; state.selectedSeriesCols = [];
    clearFindings();
    $('file-name').textContent = c.filename;
    $('source').value = c.source;
    $('select-mode').value = state.mode;
    if (c.default_tspan) $('tspan').value = c.default_tspan;
    if (c.default_steps) $('steps').value = c.default_steps;
    updateModeFields(); updateLineNumbers(); renderCaseList();
    resetResults();
    parseAndRenderOpParams(); renderSweepTable(); renderVVPanel();
    var exe = exeName();
    var cmd = exe + ' check ' + c.filename + ' && ' + exe + ' ' + state.mode + ' ' + c.filename;
    if (state.mode === 'simulate') cmd += ' --tspan ' + c.default_tspan + ' --steps ' + c.default_steps;
    $('terminal-cmd').textContent = cmd;
    updateManifestUI();
    if (autoCheck) runAction('check');
  }

  // ---- server calls ----
  function requestBody(action, source) {
    var steps = parseInt($('steps').value, 10);
    if (!steps) steps = 100;
    return { action: action, filename: state.filename, source: source, tspan: $('tspan').value.trim(), steps: steps, timeout_sec: 30 };
  }
  // onQueue(state), when given, hears where the run stands while it waits
  // for one of the workbench's run places: {state:'waiting', ahead, running} or {state:'running'}.
  function postRun(body, onQueue) {
    body.run_id = Date.now().toString(36) + Math.random().toString(36).slice(2);
    var done = false, timer = null;
    function poll() {
      fetch('/api/queue', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Vantle-Token': token }, body: JSON.stringify({ run_id: body.run_id })
      }).then(function (r) { return r.json(); }).then(function (q) {
        if (done) return;
        if (q.state === 'waiting' || q.state === 'running') onQueue(q);
        timer = setTimeout(poll, 400);
      }).catch(function () { /* the run's own request reports failures */ });
    }
    if (onQueue) timer = setTimeout(poll, 300);
    return fetch('/api/run', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Vantle-Token': token }, body: JSON.stringify(body)
    }).then(function (r) {
      // The workbench refuses runs without this launch's token (a page opened
      // without the address it printed) with an empty 403.
      if (r.status === 403) throw new Error('HTTP 403: 请用 kivo-vantle 启动时打印的完整地址（含 #t= 令牌）打开本页');
      return r.json();
    }).finally(function () { done = true; clearTimeout(timer); });
  }
  function setRunButtons(disabled) {
    ['btn-check', 'btn-run', 'btn-op-sweep', 'btn-op-resolve', 'btn-op-reset', 'btn-vv-run'].forEach(function (id) { $(id).disabled = disabled; });
  }
  function noteReply(reply) {
    if (reply.kivo_bin_sha256) state.lastBinSha256 = reply.kivo_bin_sha256;
    if (reply.input_sha256) state.lastInputSha256 = reply.input_sha256;
    if (reply.timestamp_utc) state.lastTimestampUtc = reply.timestamp_utc;
  }
  function renderTerminal(reply) {
    if (reply.command) $('terminal-cmd').textContent = reply.command;
    $('chip-exit').textContent = reply.exit_code != null ? String(reply.exit_code) : '—';
    $('chip-latency').textContent = (reply.duration_ms != null ? reply.duration_ms : 0) + ' ms';
    $('chip-action').textContent = reply.action || '—';
    var text = String(reply.stdout || '').replace(/\s+$/, '') + '\n';
    if (String(reply.stderr || '').trim()) text += '\n--- stderr ---\n' + String(reply.stderr).replace(/\s+$/, '');
    text = ownNames(text.trim());
    $('console').textContent = text || '(无输出)';
  }
  // The program names the document by the private temporary path it was run
  // from; the user knows it by its own file name.
  function ownNames(text) {
    var name = state.filename || '';
    text = String(text || '');
    if (name) text = text.replace(new RegExp('(?:[^\\s:"\'`=(]*/)+' + reEscape(name), 'g'), name);
    return text.replace(/\/[^\s:"'`]*tovn-kivo-vantle-[^\s\/:"'`]*\/?/g, '');
  }
  // The program's findings in a reply: its "warning:" and "error:" lines.
  function findings(reply) {
    var out = { warnings: [], errors: [] };
    [reply.stdout, reply.stderr].forEach(function (t) {
      String(t || '').split(/\r?\n/).forEach(function (line) {
        var m = /^\s*(warning|error)\b[^:]*:\s*(.*)$/.exec(line);
        if (m) out[m[1] === 'warning' ? 'warnings' : 'errors'].push(ownNames(line.trim()));
      });
    });
    return out;
  }
  // Line and column of a finding ("line 52, column 9", or "name:52:9"), or null.
  function findingPlace(text) {
    var m = /\bline (\d+), column (\d+)/.exec(text) || /\.(?:kivo|xml):(\d+):(\d+)/.exec(text);
    return m ? { line: parseInt(m[1], 10), column: parseInt(m[2], 10) } : null;
  }
  function showFindings(f) {
    var n = f.warnings.length, list = f.errors.concat(f.warnings), btn = $('diag-warn');
    btn.hidden = n === 0;
    btn.textContent = '⚠ ' + n + ' 警告';
    $('diag-findings').innerHTML = list.map(function (l) {
      return '<div class="' + (/^\s*error/.test(l) ? 'f-err' : 'f-warn') + '">' + escapeHtml(l) + '</div>';
    }).join('');
    $('diag-findings').hidden = true;
  }
  function clearFindings() {
    $('diag-warn').hidden = true; $('diag-findings').hidden = true; $('diag-findings').innerHTML = '';
    markEditorLine(0);
  }
  // Marks a line of the editor (0: none) in the gutter, selects it and
  // scrolls it into view.
  function markEditorLine(line, column) {
    var ed = $('source'), lines = ed.value.split('\n');
    updateLineNumbers(line);
    if (!line || line > lines.length) return;
    var start = 0;
    for (var i = 0; i < line - 1; i++) start += lines[i].length + 1;
    ed.setSelectionRange(start + Math.max(0, Math.min((column || 1) - 1, lines[line - 1].length)), start + lines[line - 1].length);
    var lh = parseFloat(getComputedStyle(ed).lineHeight) || 18.6;
    ed.scrollTop = Math.max(0, (line - 1) * lh - ed.clientHeight / 3);
    $('line-numbers').scrollTop = ed.scrollTop;
  }
  function runAction(action, options) {
    options = options || {};
    if (state.busy) return Promise.resolve();
    // The field's own bound holds for a typed value too (the server refuses it as well).
    var stepsField = $('steps'), stepsMax = parseInt(stepsField.max, 10), typed = parseInt(stepsField.value, 10);
    if (action === 'simulate' && typed > stepsMax) {
      setDiagnostic('err', '步数超出上限', 'steps=' + typed + ' 超出上限 ' + stepsMax + '，未运行');
      return Promise.resolve();
    }
    state.busy = true; setRunButtons(true);
    var label = action === 'check' ? '五级检查' : action === 'solve' ? '稳态求解' : '瞬态仿真';
    var runningText = '正在调用真实 KIVO 内核执行 ' + label + '...';
    setDiagnostic('busy', '运行中', runningText);
    clearFindings();
    var body = requestBody(action, $('source').value);
    return postRun(body, function (q) {
      if (q.state === 'waiting') setDiagnostic('busy', '排队等待', '等待空闲运行位 · 前方 ' + q.ahead + ' 个排队 · ' + q.running + ' 个运行中');
      else setDiagnostic('busy', '运行中', runningText);
    }).then(function (reply) {
      renderTerminal(reply); noteReply(reply); updateManifestUI();
      var found = findings(reply), warn = found.warnings.length;
      // A finding is shown with its place in the document, and a warning
      // turns a green verdict amber with the first one in the message.
      var failure = function (fallback) {
        var msg = found.errors[0] || ownNames(firstLine(reply.stderr) || firstLine(reply.stdout)) || fallback, at = findingPlace(msg);
        if (at) markEditorLine(at.line, at.column);
        return msg;
      };
      var withWarnings = function (msg) { return warn ? msg + ' · ' + warn + ' 项警告: ' + found.warnings[0].replace(/^warning\b[^:]*:\s*/, '') : msg; };
      if (action === 'check') {
        state.lastCheck = reply; updateCheckInspector(reply);
        if (reply.ok) {
          var s = reply.check_summary;
          setDiagnostic(warn ? 'warn' : 'ok', '五级检查通过', withWarnings(s ? ('five_level=' + s.five_level + ' · models=' + s.models + ' · systems=' + s.systems +
            ' · types=' + s.types + ' · units=' + s.units + ' · ' + reply.duration_ms + ' ms') : ('校验通过 (' + reply.duration_ms + ' ms)')));
        } else {
          setDiagnostic('err', '校验失败', failure('请查看真机终端详细诊断'));
        }
      } else {
        state.lastRun = reply;
        state.lastRunDoc = { source: body.source, filename: body.filename, mode: action, tspan: body.tspan, steps: body.steps, command: reply.command || '',
          input_sha256: reply.input_sha256 || '', kivo_bin_sha256: reply.kivo_bin_sha256 || '', timestamp_utc: reply.timestamp_utc || '',
          check: state.lastCheck && state.lastCheck.input_sha256 === reply.input_sha256 ? state.lastCheck.check_summary : null };
        if (reply.ok) {
          if (action === 'solve') renderSteadyResults(reply); else renderTransientResults(reply);
          if (action === 'solve') {
            var m = reply.solve_meta;
            setDiagnostic(warn ? 'warn' : 'ok', '求解收敛', m ? (m.system + ' · ' + m.unknowns + ' unknowns · iter=' + m.iterations + ' · residual=' +
              expForm(m.residual, 2) + ' · ' + reply.duration_ms + ' ms') : ('稳态求解成功 (' + reply.duration_ms + ' ms)'));
          } else {
            var se = reply.series;
            setDiagnostic(warn ? 'warn' : 'ok', '仿真完成', '瞬态仿真完成 · ' + (se ? se.step_count : 0) + ' 时间步 · ' + (se ? se.columns.length : 0) +
              ' 输出变量 · ' + reply.duration_ms + ' ms');
          }
          $('inspector-status').textContent = '已求解';
          renderVVPanel();
          if (options.switchToResults) switchTab('results');
        } else {
          $('inspector-status').textContent = '求解错误';
          if (reply.output_truncated) setDiagnostic('err', '输出被截断', firstLine(reply.stderr));
          else setDiagnostic('err', '退出码 ' + reply.exit_code, failure('求解未收敛或被内核拦截'));
          renderVVPanel();
        }
      }
      showFindings(found);
    }).catch(function (e) {
      setDiagnostic('err', '通信异常', String(e && e.message || e));
    }).then(function () {
      state.busy = false; setRunButtons(false);
    });
  }

  // ---- results: tiles, key figures, tables ----
  function tile(label, num, unit, gold) {
    return '<div class="tile' + (gold ? ' gold' : '') + '" title="' + escapeHtml(label) + '"><div class="label">' + escapeHtml(label) +
      '</div><div><span class="value">' + escapeHtml(num) + '</span><span class="unit">' + escapeHtml(unit || '') + '</span></div></div>';
  }
  function kpiRows(rows) {
    $('kpi-rows').innerHTML = rows.map(function (r) {
      return '<div class="kpi-row"><span class="k" title="' + escapeHtml(r[0]) + '">' + escapeHtml(r[0]) + '</span><span class="v">' + escapeHtml(r[1]) + '</span></div>';
    }).join('');
  }
  function showResults() { $('results-empty').hidden = true; $('results-content').hidden = false; }
  function isNodePath(p) { return /_\d+$/.test(p); }

  function renderSteadyResults(reply) {
    var vals = reply.steady_vars || [];
    showResults();
    $('channel-selector').style.display = 'none'; $('chart-stats').style.display = 'none'; $('chart-stats').innerHTML = '';
    renderFlowsheetSVG('steady', reply);
    var c = activeCase(), byPath = {}, hl = [];
    vals.forEach(function (v) { byPath[v.path] = v; });
    (c ? c.default_plot_vars : []).forEach(function (p) { if (byPath[p] && hl.indexOf(byPath[p]) < 0) hl.push(byPath[p]); });
    for (var i = 0; i < vals.length && hl.length < 6; i++) if (!isNodePath(vals[i].path) && hl.indexOf(vals[i]) < 0) hl.push(vals[i]);
    if (!hl.length) hl = vals.slice(0, 6);
    $('kpi-tiles').innerHTML = hl.slice(0, 4).map(function (v, k) {
      var f = fmtSmartKpi(v.path, v.value, v.unit); return tile(v.path, f.num, f.unit, k === 1 || k === 3);
    }).join('');
    var rows = [], m = reply.solve_meta;
    if (m) rows.push(['System', m.system], ['Residual', expForm(m.residual, 2)], ['Latency', reply.duration_ms + ' ms (' + m.iterations + ' iter)']);
    hl.slice(0, 5).forEach(function (v) { var f = fmtSmartKpi(v.path, v.value, v.unit); rows.push([v.path, f.num + (f.unit ? ' ' + f.unit : '')]); });
    kpiRows(rows);
    // Distributed groups: prefix_index paths with at least 5 points.
    var groups = {}, order = [];
    vals.forEach(function (v) {
      var mm = /^(.*)_(\d+)$/.exec(v.path);
      if (!mm) return;
      if (!groups[mm[1]]) { groups[mm[1]] = []; order.push(mm[1]); }
      groups[mm[1]].push({ index: parseInt(mm[2], 10), value: v.value, unit: v.unit, path: v.path });
    });
    steadyView.groups = order.filter(function (p) { return groups[p].length >= 5; }).map(function (p) {
      var pts = groups[p].sort(function (a, b) { return a.index - b.index; });
      return { prefix: p, points: pts, unit: pts[0].unit };
    });
    steadyView.highlights = hl; steadyView.values = vals; steadyView.bar = false;
    steadyView.groupIndex = 0;
    for (var g = 0; g < steadyView.groups.length; g++) if (steadyView.groups[g].prefix.indexOf('1200.T') >= 0) { steadyView.groupIndex = g; break; }
    if (steadyView.groups.length) {
      $('chart-controls').innerHTML = '<select id="group-select">' + steadyView.groups.map(function (gr, k) {
        return '<option value="' + k + '"' + (k === steadyView.groupIndex ? ' selected' : '') + '>' + escapeHtml(gr.prefix) + ' (' + gr.points.length + ' 节点)</option>';
      }).join('') + '</select> <button id="btn-toggle-bar" class="btn small">切换柱状图</button>';
      $('group-select').onchange = function () { steadyView.groupIndex = parseInt(this.value, 10); steadyView.bar = false; drawSteadyChart(); };
      $('btn-toggle-bar').onclick = function () { steadyView.bar = !steadyView.bar; drawSteadyChart(); };
    } else {
      $('chart-controls').innerHTML = '';
    }
    drawSteadyChart();
    $('table-filter').value = '';
    drawSteadyTable();
  }
  function drawSteadyChart() {
    var btn = $('btn-toggle-bar');
    if (steadyView.groups.length && !steadyView.bar) {
      var g = steadyView.groups[steadyView.groupIndex];
      $('chart-title').textContent = '沿程空间分布曲线 · ' + g.prefix;
      $('chart-sub').textContent = '1D 离散网格 (' + g.points.length + ' 节点) · 单位: ' + g.unit;
      renderLineChartSVG(g.points.map(function (p) { return p.index; }), [{ name: g.prefix, values: g.points.map(function (p) { return p.value; }), colour: PALETTE[0] }], '空间节点索引 (Node)', g.unit);
      if (btn) btn.textContent = '切换柱状图';
    } else if (steadyView.groups.length) {
      $('chart-title').textContent = '核心稳态物理量对比柱状图';
      $('chart-sub').textContent = '已排序关键变量 (' + steadyView.highlights.length + ' 项)';
      renderSteadyBarSVG(steadyView.highlights);
      if (btn) btn.textContent = '切换沿程曲线';
    } else {
      var items = steadyView.values.filter(function (v) { return !isNodePath(v.path); }).slice(0, 10);
      if (!items.length) items = steadyView.values.slice(0, 10);
      $('chart-title').textContent = '核心稳态物理量对比柱状图';
      $('chart-sub').textContent = '真实稳态求解输出 (' + steadyView.values.length + ' 变量)';
      renderSteadyBarSVG(items);
    }
  }
  function drawSteadyTable() {
    var vals = steadyView.values, q = $('table-filter').value.trim().toLowerCase();
    $('table-title').textContent = '稳态数值结果表 (' + vals.length + ' 变量)';
    var rows = vals.filter(function (v) { return !q || v.path.toLowerCase().indexOf(q) >= 0; }).slice(0, 300);
    var html = '<thead><tr><th>变量路径 (Path)</th><th>数值 (Value)</th><th>科学计数 (Sci)</th><th>单位 (Unit)</th></tr></thead><tbody>';
    if (!rows.length) html += '<tr><td colspan="4">无匹配变量</td></tr>';
    rows.forEach(function (v) {
      html += '<tr><td class="num">' + escapeHtml(v.path) + '</td><td class="num"><b>' + fmtNum(v.value) + '</b></td><td class="num">' +
        expForm(v.value, 6) + '</td><td>' + escapeHtml(v.unit || '1') + '</td></tr>';
    });
    $('result-table').innerHTML = html + '</tbody>';
  }

  function svgText(x, y, text, attrs) {
    return '<text x="' + x.toFixed(1) + '" y="' + y.toFixed(1) + '" ' + (attrs || '') + '>' + escapeHtml(text) + '</text>';
  }
  function renderSteadyBarSVG(items) {
    var W = 760, H = 290, L = 150, R = 95, T = 18, B = 24, pw = W - L - R;
    if (!items.length) { $('chart').innerHTML = '<svg viewBox="0 0 760 290">' + svgText(380, 145, '无可绘制变量', 'text-anchor="middle" fill="#94A3B8"') + '</svg>'; return; }
    var rowH = (H - 42) / items.length, maxAbs = 1e-12;
    items.forEach(function (v) { if (isNum(v.value)) maxAbs = Math.max(maxAbs, Math.abs(v.value)); });
    var s = '<svg viewBox="0 0 760 290" preserveAspectRatio="xMidYMid meet"><line x1="' + L + '" y1="' + T + '" x2="' + L + '" y2="' + (H - B) + '" stroke="#CBD5E1"/>';
    items.forEach(function (v, i) {
      var bh = Math.min(22, Math.max(10, 0.62 * rowH)), y = T + i * rowH + (rowH - bh) / 2;
      var len = Math.max(2, (isNum(v.value) ? Math.abs(v.value) : 0) / maxAbs * pw);
      var name = v.path.length > 22 ? v.path.slice(0, 21) + '…' : v.path, f = fmtSmartKpi(v.path, v.value, v.unit);
      s += '<rect x="' + L + '" y="' + y.toFixed(1) + '" width="' + len.toFixed(1) + '" height="' + bh.toFixed(1) + '" rx="3" opacity="0.9" fill="' + (i % 2 ? '#B48A3E' : '#0F3D75') + '"/>';
      s += svgText(L - 8, y + bh / 2 + 4, name, 'text-anchor="end" font-family="monospace" font-size="11" fill="#334155"');
      s += svgText(L + len + 6, y + bh / 2 + 4, f.num + (f.unit ? ' ' + f.unit : ''), 'font-weight="bold" font-size="11" fill="#0F172A"');
    });
    $('chart').innerHTML = s + '</svg>';
  }

  // Line chart with a cross-hair read-out.
  function renderLineChartSVG(xs, series, xLabel, yUnit) {
    var W = 780, H = 290, L = 66, R = 24, T = 26, B = 42, pw = W - L - R, ph = H - T - B, chart = $('chart');
    $('chart-tooltip').hidden = true;
    if (!xs.length || !series.length) { chart.innerHTML = '<svg viewBox="0 0 780 290" preserveAspectRatio="none">' + svgText(390, 145, '无数据点', 'text-anchor="middle" fill="#94A3B8"') + '</svg>'; return; }
    var x0 = xs[0], x1 = xs[xs.length - 1];
    if (x1 === x0) x1 = x0 + 1;
    var lo = Infinity, hi = -Infinity;
    series.forEach(function (s) { s.values.forEach(function (v) { if (isNum(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); } }); });
    if (lo === Infinity) { lo = 0; hi = 1; }
    if (hi - lo < 1e-9) { var w = lo === 0 ? 1 : Math.abs(lo) * 0.1; lo -= w; hi += w; } else { var pad = (hi - lo) * 0.08; lo -= pad; hi += pad; }
    function X(x) { return L + (x - x0) / (x1 - x0) * pw; }
    function Y(y) { return T + (hi - y) / (hi - lo) * ph; }
    var s = '<svg viewBox="0 0 780 290" preserveAspectRatio="none">';
    for (var i = 0; i <= 4; i++) {
      var yy = T + ph * i / 4, val = hi - (hi - lo) * i / 4;
      s += '<line x1="' + L + '" y1="' + yy + '" x2="' + (W - R) + '" y2="' + yy + '" stroke="#E2E8F0" stroke-dasharray="3,3"/>' +
        svgText(L - 6, yy + 3.5, fmtNum(val), 'text-anchor="end" font-family="monospace" font-size="10.5" fill="#64748B"');
    }
    for (i = 0; i <= 5; i++) {
      var xx = L + pw * i / 5;
      s += '<line x1="' + xx + '" y1="' + T + '" x2="' + xx + '" y2="' + (T + ph) + '" stroke="#F1F5F9"/>' +
        svgText(xx, T + ph + 14, fmtNum(x0 + (x1 - x0) * i / 5), 'text-anchor="middle" font-family="monospace" font-size="10.5" fill="#64748B"');
    }
    s += '<line x1="' + L + '" y1="' + T + '" x2="' + L + '" y2="' + (T + ph) + '" stroke="#94A3B8" stroke-width="1.2"/>' +
      '<line x1="' + L + '" y1="' + (T + ph) + '" x2="' + (W - R) + '" y2="' + (T + ph) + '" stroke="#94A3B8" stroke-width="1.2"/>';
    series.forEach(function (se, k) {
      var lx = L + 130 * k;
      if (lx < W - 110) s += '<rect x="' + lx + '" y="8" width="12" height="3.5" fill="' + se.colour + '"/>' + svgText(lx + 16, 12, se.name, 'font-family="monospace" font-weight="bold" font-size="10.5" fill="#334155"');
      var pts = [];
      for (var j = 0; j < xs.length && j < se.values.length; j++) pts.push(X(xs[j]).toFixed(2) + ',' + Y(se.values[j]).toFixed(2));
      s += '<polyline class="series" fill="none" stroke="' + se.colour + '" stroke-width="2.2" stroke-linejoin="round" stroke-linecap="round" points="' + pts.join(' ') + '"/>';
    });
    s += svgText(L + pw / 2, H - 6, xLabel + (yUnit ? ' · ' + yUnit : ''), 'text-anchor="middle" font-size="11" fill="#475569"');
    s += '<g id="xhair" style="display:none"><line id="xh-line" y1="' + T + '" y2="' + (T + ph) + '" stroke="#0F3D75" stroke-dasharray="4,3"/>' +
      series.map(function (se, k) { return '<circle id="xh-dot-' + k + '" r="4" fill="' + se.colour + '" stroke="#fff" stroke-width="1.5"/>'; }).join('') + '</g>';
    s += '<rect id="plot-area" x="' + L + '" y="' + T + '" width="' + pw + '" height="' + ph + '" fill="transparent"/></svg>';
    chart.innerHTML = s;
    var area = chart.querySelector('#plot-area'), tip = $('chart-tooltip'), card = $('chart-card');
    area.addEventListener('mousemove', function (ev) {
      var box = area.getBoundingClientRect();
      var frac = Math.min(1, Math.max(0, (ev.clientX - box.left) / box.width));
      var idx = Math.floor(frac * (xs.length - 1) + 0.5);
      var g = chart.querySelector('#xhair'); g.style.display = '';
      var line = chart.querySelector('#xh-line'); line.setAttribute('x1', X(xs[idx])); line.setAttribute('x2', X(xs[idx]));
      var html = '<div class="tx">x = ' + escapeHtml(fmtNum(xs[idx])) + '</div>';
      series.forEach(function (se, k) {
        var d = chart.querySelector('#xh-dot-' + k); d.setAttribute('cx', X(xs[idx])); d.setAttribute('cy', Y(se.values[idx]));
        html += '<div><span style="color:' + se.colour + '">●</span> ' + escapeHtml(se.name) + ': ' + escapeHtml(fmtNum(se.values[idx])) + '</div>';
      });
      tip.innerHTML = html; tip.hidden = false;
      var cb = card.getBoundingClientRect(), cbox = chart.getBoundingClientRect();
      var left = ev.clientX - cb.left + 14;
      if (left + 190 > cb.width) left = Math.max(8, ev.clientX - cb.left - 195);
      tip.style.left = left + 'px'; tip.style.top = (cbox.top - cb.top + 14) + 'px';
    });
    area.addEventListener('mouseleave', function () { chart.querySelector('#xhair').style.display = 'none'; tip.hidden = true; });
  }

  function renderTransientResults(reply) {
    var se = reply.series;
    if (!se || !se.columns || !se.columns.length) return;
    showResults();
    $('channel-selector').style.display = ''; $('chart-stats').style.display = '';
    $('chart-controls').innerHTML = ''; $('var-search').value = ''; state.varSearchQuery = '';
    renderFlowsheetSVG('transient', reply);
    var names = se.columns.map(function (c) { return c.name; }), c = activeCase();
    var def = (c ? c.default_plot_vars : []).filter(function (p) { return names.indexOf(p) >= 0; });
    if (!def.length) def = names.filter(function (n) { return !/t_clk$/.test(n); }).slice(0, 3);
    if (!def.length) def = names.slice(0, 3);
    state.defaultTransientCols = def.slice(); state.selectedSeriesCols = def.slice();
    var t = se.t, first = colByName(se, def[0]);
    $('kpi-tiles').innerHTML = tile('时间步数 (Steps)', String(se.step_count), 'pts') +
      tile('仿真时间区间 (tspan)', spanText(t[0], t[t.length - 1]), 's', true) +
      tile(def[0] + ' Peak', fmtNum(first ? first.max : NaN), '') + tile('内核求解耗时', String(reply.duration_ms), 'ms', true);
    var rows = [['时间步数', se.step_count + ' steps'], ['输出通道', se.columns.length + ' vars'], ['仿真耗时', reply.duration_ms + ' ms']];
    def.slice(0, 3).forEach(function (n) { var col = colByName(se, n); rows.push([n + ' (max)', fmtNum(col.max)]); });
    kpiRows(rows);
    redrawTransient();
  }
  // "0.0→60.00", "0.0→345600"; a span too short for two decimals keeps its
  // significant digits ("0.0000→0.0020").
  function spanText(t0, t1) {
    var w = Math.abs(t1 - t0);
    if (w >= 0.1 || !isNum(w) || w === 0) return fmtNum(t0, 1) + '→' + fmtNum(t1, Math.abs(t1) >= 100 ? 0 : 2);
    var d = Math.min(12, Math.ceil(-Math.log10(w)) + 1);
    return fmtNum(t0, d) + '→' + fmtNum(t1, d);
  }
  function colByName(se, name) {
    for (var i = 0; i < se.columns.length; i++) if (se.columns[i].name === name) return se.columns[i];
    return null;
  }
  function redrawTransient() {
    var reply = state.lastRun, se = reply && reply.series;
    if (!se) return;
    renderChannelSelector(se);
    var drawn = state.selectedSeriesCols.filter(function (n) { return colByName(se, n); });
    $('chart-title').textContent = '瞬态时间序列曲线 (' + se.step_count + ' 步)';
    $('table-title').textContent = '瞬态时间步数值表 (' + se.step_count + ' 行)';
    if (!drawn.length) {
      $('chart-sub').textContent = '请从上方通道选择器勾选至少 1 个变量';
      $('chart').innerHTML = '<div class="placeholder">当前未选中通道，请点击上方芯片或「全选关键通道」绘制曲线。</div>';
      $('chart-stats').innerHTML = '';
      drawTransientTable(se, []);
      return;
    }
    $('chart-sub').textContent = '已选 ' + drawn.length + ' 条曲线 · 移动鼠标查看十字准星实时读数';
    var list = drawn.map(function (n) { return { name: n, values: colByName(se, n).values, colour: PALETTE[state.selectedSeriesCols.indexOf(n) % 6] }; });
    renderLineChartSVG(se.t, list, '时间 t (s)', '');
    $('chart-stats').innerHTML = list.map(function (s) {
      var col = colByName(se, s.name);
      return '<div class="stat"><span class="cdot" style="background:' + s.colour + '"></span>' + escapeHtml(s.name) + ' Min ' + fmtNum(col.min) +
        ' Max ' + fmtNum(col.max) + ' Init ' + fmtNum(col.initial) + ' Final ' + fmtNum(col.final) + '</div>';
    }).join('');
    drawTransientTable(se, drawn.slice(0, 6));
  }
  function renderChannelSelector(se) {
    var q = state.varSearchQuery.trim().toLowerCase(), all = se.columns.map(function (c) { return c.name; });
    var match = all.filter(function (n) { return !q || n.toLowerCase().indexOf(q) >= 0; });
    var sel = state.selectedSeriesCols.length;
    $('chan-count').textContent = q ? ('已选 ' + sel + ' · 匹配 ' + match.length + ' / ' + all.length) : ('已选 ' + sel + ' / ' + all.length + ' 通道');
    if (!match.length) { $('chan-chips').innerHTML = '<span class="placeholder">无匹配通道</span>'; return; }
    $('chan-chips').innerHTML = match.map(function (n) {
      var k = state.selectedSeriesCols.indexOf(n);
      return '<span class="chip' + (k >= 0 ? ' selected' : '') + '" data-name="' + escapeHtml(n) + '"><span class="cdot" style="background:' +
        (k >= 0 ? PALETTE[k % 6] : '#94A3B8') + '"></span>' + escapeHtml(n) + '</span>';
    }).join('');
  }
  function toggleChannel(name) {
    var k = state.selectedSeriesCols.indexOf(name);
    if (k >= 0) state.selectedSeriesCols.splice(k, 1);
    else {
      if (state.selectedSeriesCols.length >= 6) state.selectedSeriesCols.shift();
      state.selectedSeriesCols.push(name);
    }
    redrawTransient();
  }
  function drawTransientTable(se, names) {
    var n = se.t.length, step = Math.max(1, Math.floor(n / 150));
    var html = '<thead><tr><th>t (s)</th>' + names.map(function (c) { return '<th>' + escapeHtml(c) + '</th>'; }).join('') + '</tr></thead><tbody>';
    var cols = names.map(function (c) { return colByName(se, c); });
    for (var i = 0; i < n; i += step) {
      html += '<tr><td class="num"><b>' + fmtNum(se.t[i]) + '</b></td>' + cols.map(function (c) { return '<td class="num">' + fmtNum(c.values[i]) + '</td>'; }).join('') + '</tr>';
    }
    $('result-table').innerHTML = html + '</tbody>';
  }

  // ---- check inspector ----
  function updateCheckInspector(reply) {
    var s = reply.check_summary;
    if (!s) {
      ['st-models', 'st-systems', 'st-types', 'st-units'].forEach(function (id) { $(id).textContent = '—'; });
      $('st-errors').textContent = reply.ok ? '0' : '1+';
      $('st-five').textContent = reply.ok ? 'OK' : 'BAD';
      $('inspector-status').textContent = reply.ok ? '校验通过' : '校验失败';
      return;
    }
    $('st-models').textContent = String(s.models); $('st-systems').textContent = String(s.systems);
    $('st-types').textContent = String(s.types); $('st-units').textContent = String(s.units);
    $('st-errors').textContent = String(s.errors); $('st-five').textContent = String(s.five_level).toUpperCase();
    $('inspector-status').textContent = s.errors === 0 ? '校验通过' : s.errors + ' 错误';
  }

  // ---- process diagram ----
  function steadyMap(reply) {
    var m = {};
    if (reply && reply.ok && reply.steady_vars) reply.steady_vars.forEach(function (v) { m[v.path] = v.value; });
    return m;
  }
  function seriesCols(reply) {
    var m = {};
    if (reply && reply.ok && reply.series) reply.series.columns.forEach(function (c) { m[c.name] = c; });
    return m;
  }
  function fx(v, d, suffix) { return isNum(v) ? v.toFixed(d) + (suffix || '') : '—'; }
  function badgeSvg(x, w, label, value, accent) {
    var col = accent === 'gold' ? ['#FBF6EC', '#DFC38C', '#8A6524'] : accent === 'alert' ? ['#FEF2F2', '#FCA5A5', '#B91C1C'] : ['#EFF6FF', '#BFDBFE', '#0F3D75'];
    return '<g transform="translate(' + x + ',4)"><rect width="' + w + '" height="34" rx="5" fill="' + col[0] + '" stroke="' + col[1] + '"/>' +
      svgText(w / 2, 13, label, 'text-anchor="middle" font-family="monospace" font-size="9.5" fill="#64748B"') +
      svgText(w / 2, 27, value, 'text-anchor="middle" font-family="monospace" font-size="11.5" font-weight="bold" fill="' + col[2] + '"') + '</g>';
  }
  function boxSvg(x, w, name, second, kind) {
    var fill = kind === 'process' ? '#EFF6FF' : kind === 'valve' ? '#FBF6EC' : '#FFFFFF';
    var stroke = kind === 'process' ? '#0F3D75' : kind === 'valve' ? '#B48A3E' : '#94A3B8';
    return '<g transform="translate(' + x + ',58)"><rect width="' + w + '" height="48" rx="6" fill="' + fill + '" stroke="' + stroke + '"/>' +
      svgText(w / 2, 20, name, 'text-anchor="middle" font-size="10.5" font-weight="bold" fill="#0F172A"') +
      svgText(w / 2, 36, second, 'text-anchor="middle" font-family="monospace" font-size="9" fill="#64748B"') + '</g>';
  }
  function arrowSvg(x1, x2, gold) {
    return '<line x1="' + x1 + '" y1="82" x2="' + (x2 - 4) + '" y2="82" stroke="#475569" stroke-width="2.4" marker-end="url(#' + (gold ? 'mk-gold' : 'mk') + ')"/>';
  }
  var FLOWSHEETS = {
    'hot-oil-70km': { kind: 'steady', title: 'ISA-101 工艺流程拓扑图 · 70km 热油管道热力-水力耦合', tag: 'ISA-101 · 稳态耦合',
      sub: 'Inlet Pump Station → 70 km Heated Buried Pipe → Receiving Station',
      badges: function (r) {
        var s = steadyMap(r), last = null;
        (r && r.steady_vars || []).forEach(function (v) { if (/^hot_1200\.T_\d+$/.test(v.path)) last = v.value; });
        return [['P_in (MPa)', fx(s['hot_1200.dP_total_MPa'] + 0.40, 3, ' MPa')], ['hot_1200.T_avg', fx(s['hot_1200.T_avg'], 2, ' K')],
          ['hot_1200.dP_total', isNum(s['hot_1200.dP_total_MPa']) ? 'ΔP ' + s['hot_1200.dP_total_MPa'].toFixed(4) + ' MPa' : '—', 'gold'],
          ['T_in → T_out', isNum(s['hot_1200.T_1']) && isNum(last) ? s['hot_1200.T_1'].toFixed(1) + '→' + last.toFixed(1) + ' K' : '—']];
      },
      boxes: function (r) { var s = steadyMap(r); return [['首站 Inlet Pump', 'Pump Station', ''], ['70 km 热油管道', 'Q = 1200 m³/h · m_dot = ' + fx(s['hot_1200.m_dot'], 1) + ' kg/s · 埋地散热', 'process'], ['末站 Receiving', 'Station', '']]; } },
    'waterhammer-transient': { kind: 'transient', title: 'ISA-101 工艺流程拓扑图 · 150km 管道中点快关阀水锤冲击', tag: 'ISA-101 · 1D CFDM 瞬态',
      sub: 'Reservoir → Pipe 1 (80 km) → Fast-Closing Valve → Pipe 2 (70 km) → Downstream Station',
      badges: function (r) {
        var c = seriesCols(r), t = r && r.series ? r.series.t : [];
        return [['Peak wh.P1_16', c['wh.P1_16'] ? 'Peak ' + c['wh.P1_16'].max.toFixed(4) + ' MPa' : '—'],
          ['Valve u_open', c['wh.u_open'] ? c['wh.u_open'].initial.toFixed(2) + ' → ' + c['wh.u_open'].final.toFixed(2) : 'Fast Close', 'gold'],
          ['Min wh.P2_1', c['wh.P2_1'] ? 'Min ' + fmtNum(c['wh.P2_1'].min) + ' MPa' : '—', 'alert'],
          ['Steps / Horizon', r && r.series ? r.series.step_count + ' pts · ' + fx(t[t.length - 1], 1) + 's' : '—']];
      },
      boxes: function () { return [['上游水库 Reservoir', 'P = const', ''], ['Pipe 1 (80 km)', '16 nodes · a = 1050 m/s', 'process'], ['快关阀 Valve', 'τ = 4 s', 'valve'], ['Pipe 2 (70 km)', '14 nodes', 'process'], ['下游站 Station', 'P = const', '']]; } },
    'pipeline-hydraulics': { kind: 'steady', title: 'ISA-101 工艺流程拓扑图 · 牛顿 / 幂律非牛顿管道水力压降对比', tag: 'ISA-101 · 稳态水力',
      sub: 'Inlet Header → Newtonian / Power-Law Pipes → Outlet Manifold',
      badges: function (r) { var s = steadyMap(r); return [['newt_qp.dP_MPa', fx(s['newt_qp.dP_MPa'], 4, ' MPa')], ['nonnewt.dP_MPa', fx(s['nonnewt.dP_MPa'], 4, ' MPa'), 'gold']]; },
      boxes: function (r) { var s = steadyMap(r); return [['入口汇管 Inlet', 'Header', ''], ['牛顿流体管道', 'v = ' + fx(s['newt_qp.v'], 3) + ' m/s', 'process'], ['幂律非牛顿管道', 'K·γ̇ⁿ', 'process'], ['出口汇管 Outlet', 'Manifold', '']]; } },
    'soil-thermal-96h': { kind: 'transient', title: 'ISA-101 工艺流程拓扑图 · 96h 埋地管道与径向土壤蓄热瞬态', tag: 'ISA-101 · 96h 热储瞬态',
      sub: 'Batch Inlet → Buried Pipe in Soil Shell → Outlet Station',
      badges: function (r) { var c = seriesCols(r); function f(n) { return c[n] ? c[n].final.toFixed(2) + ' K' : '—'; } return [['batch.T_1 (Final)', f('batch.T_1')], ['Soil T_s_1 (Final)', f('batch.T_s_1'), 'gold'], ['batch.T_30 (Final)', f('batch.T_30')]]; },
      boxes: function () { return [['批次入口 Inlet', '293 / 313 K', ''], ['埋地管道 + 土壤壳', '30 km · 30 cells', 'process'], ['末站 Outlet', 'Station', '']]; } },
    'pump-station-control': { kind: 'transient', title: 'ISA-101 工艺流程拓扑图 · 泵站进出站压力联锁与 PI 调压阀闭环', tag: 'ISA-101 · 闭环控制',
      sub: 'Supply → Booster Pump → PI Valve → Outlet Pressure Point',
      badges: function (r) { var c = seriesCols(r); return [['ctrl.P_in (Final)', c['ctrl.P_in'] ? c['ctrl.P_in'].final.toFixed(4) + ' MPa' : '—'], ['ctrl.u_valve (Final)', c['ctrl.u_valve'] ? c['ctrl.u_valve'].final.toFixed(4) : '—', 'gold'], ['ctrl.P_in Peak', c['ctrl.P_in'] ? c['ctrl.P_in'].max.toFixed(4) + ' MPa' : '—']]; },
      boxes: function () { return [['来油 Supply', 'Disturbance', ''], ['增压泵 Booster', 'H_pump', 'process'], ['PI 调压阀', 'K_p · K_i', 'valve'], ['出站压力点', 'P_out ≤ 8 MPa', '']]; }, feedback: true },
    'emt-rlc-fault-switching': { kind: 'transient', title: 'ISA-101 电气单线拓扑图 · 输电线路短路故障与断路器切除 TRV', tag: 'ISA-101 · EMT 故障暂态',
      sub: '50 Hz Source → RL Line → Breaker → Bus Capacitance & Damping',
      badges: function (r) { var c = seriesCols(r); return [['Peak Fault i_L', c['line.i_L'] ? c['line.i_L'].max.toFixed(4) + ' pu' : '—'], ['Peak TRV v_C', c['line.v_C'] ? fmtNum(c['line.v_C'].max) + ' pu' : '—', 'alert'], ['Total Input Energy', c['line.E_in'] ? c['line.E_in'].final.toFixed(6) + ' pu·s' : '—', 'gold']]; },
      boxes: function () { return [['50 Hz 电源', 'V_m sin ωt', ''], ['RL 线路', 'R = 1 · L = 0.02', 'process'], ['断路器 Breaker', 't_clear = 40 ms', 'valve'], ['母线电容与阻尼', 'C = 50 µF', 'process']]; } },
    'emt-lvrt-converter-dae': { kind: 'transient', title: 'ISA-101 电力电子拓扑图 · 并网变流器低电压穿越 (LVRT 150ms)', tag: 'ISA-101 · VSC LVRT DAE',
      sub: 'DC-Link Capacitor → Converter → RL Filter → Grid (150 ms sag)',
      badges: function (r) { var c = seriesCols(r); function g(n, k) { return c[n] ? c[n][k].toFixed(4) + ' pu' : '—'; } return [['Peak vsc.v_dc', g('vsc.v_dc', 'max'), 'gold'], ['Reactive Support i_q', g('vsc.i_q', 'min')], ['Active Curtail i_d', g('vsc.i_d', 'min')], ['Post-Fault v_dc', g('vsc.v_dc', 'final')]]; },
      boxes: function () { return [['直流母线电容', 'C_dc', 'valve'], ['变流器 VSC', 'd-q control', 'process'], ['RL 滤波', 'L_f', 'process'], ['电网 Grid', '跌落 0.2 pu', '']]; }, sag: true },
    'hybrid-buck-switching-dae': { kind: 'transient', title: 'ISA-101 电力电子拓扑图 · 20kHz 高频 PWM Buck 开关变换器', tag: 'ISA-101 · 混合开关 DAE',
      sub: 'DC Bus → PWM Switch → LC Filter → Load',
      badges: function (r) { var c = seriesCols(r); return [['Peak buck.i_L', c['buck.i_L'] ? c['buck.i_L'].max.toFixed(3) + ' A' : '—'], ['Final Output v_C', c['buck.v_C'] ? c['buck.v_C'].final.toFixed(4) + ' V' : '—', 'gold'], ['Peak Output v_C', c['buck.v_C'] ? c['buck.v_C'].max.toFixed(4) + ' V' : '—']]; },
      boxes: function () { return [['直流母线 48 V', 'V_in', ''], ['PWM 开关', '20 kHz · D = 0.5', 'valve'], ['LC 滤波', '100 µH · 470 µF', 'process'], ['负载 Load', '12 Ω', '']]; } },
    'illcond-high-rx-feeder-steady': { kind: 'steady', title: 'ISA-101 配电网单线拓扑图 · 高 R/X 病态 IEEE 33 节点辐射状馈线', tag: 'ISA-101 · 耦合交流潮流',
      sub: 'Substation → Main Feeder with Laterals → Weak End Buses',
      badges: function (r) { var s = steadyMap(r); return [['Active Loss P_loss', isNum(s['grid.P_loss']) ? (s['grid.P_loss'] * 10000).toFixed(3) + ' kW' : '—', 'gold'], ['Reactive Loss Q_loss', isNum(s['grid.Q_loss']) ? (s['grid.Q_loss'] * 10000).toFixed(3) + ' kvar' : '—'], ['Min Voltage V18', fx(s['grid.V18'], 6, ' pu'), 'alert'], ['Lateral End V33', fx(s['grid.V33'], 6, ' pu')]]; },
      boxes: function () { return [['变电站 Substation', '12.66 kV', ''], ['主馈线 + 分支', '32 branches', 'process'], ['末端弱节点', 'Bus 18 / 33', '']]; } }
  };
  function renderFlowsheetSVG(kind, reply) {
    var c = activeCase(), id = c ? c.id : 'custom', sheet = FLOWSHEETS[id], html;
    var defs = '<defs><marker id="mk" markerWidth="8" markerHeight="8" refX="6" refY="4" orient="auto"><path d="M0,0 L8,4 L0,8 Z" fill="#475569"/></marker>' +
      '<marker id="mk-gold" markerWidth="8" markerHeight="8" refX="6" refY="4" orient="auto"><path d="M0,0 L8,4 L0,8 Z" fill="#B48A3E"/></marker></defs>';
    if (sheet && sheet.kind === kind) {
      $('flowsheet-title').textContent = sheet.title; $('flowsheet-sub').textContent = sheet.sub; $('flowsheet-tag').textContent = sheet.tag;
      var badges = sheet.badges(reply), boxes = sheet.boxes(reply), n = boxes.length, gap = 30, w = (820 - 20 - gap * (n - 1)) / n;
      html = '<svg viewBox="0 0 820 132" preserveAspectRatio="xMidYMid meet">' + defs;
      var bw = (820 - 20 - 8 * (badges.length - 1)) / badges.length;
      badges.forEach(function (b, i) { html += badgeSvg(10 + i * (bw + 8), bw, b[0], b[1], b[2]); });
      boxes.forEach(function (b, i) {
        var x = 10 + i * (w + gap);
        html += boxSvg(x, w, b[0], b[1], b[2]);
        if (i < n - 1) html += arrowSvg(x + w, x + w + gap, false);
      });
      if (sheet.feedback) html += '<path d="M' + (10 + 3.5 * (w + gap)) + ',108 V126 H' + (10 + 2.5 * (w + gap)) + ' V110" fill="none" stroke="#B48A3E" stroke-dasharray="4,3" stroke-width="2.2" marker-end="url(#mk-gold)"/>' + svgText(10 + 3 * (w + gap), 124, 'PI Feedback Control Loop', 'text-anchor="middle" font-size="9" fill="#8A6524"');
      if (sheet.sag) html += svgText(800, 124, 'Voltage sag 0.05–0.20 s', 'text-anchor="end" font-size="9.5" fill="#DC2626"');
      html += '</svg>';
    } else {
      $('flowsheet-title').textContent = 'ISA-101 工艺流程拓扑图 · ' + state.filename;
      $('flowsheet-sub').textContent = 'Boundary Conditions → KIVO DAE / PDE Solver Kernel → Solved Engineering State';
      $('flowsheet-tag').textContent = 'ISA-101 · 通用拓扑';
      var m = reply && reply.solve_meta;
      var core = m ? (m.unknowns + ' unknowns · ' + m.iterations + ' iter') : ((reply && reply.duration_ms || 0) + ' ms');
      html = '<svg viewBox="0 0 820 116" preserveAspectRatio="xMidYMid meet">' + defs +
        '<g transform="translate(0,-40)">' + boxSvg(20, 220, '边界与初值条件', 'Inlet / BC', '') + arrowSvg(240, 300) + boxSvg(300, 220, 'KIVO DAE / PDE Core', core, 'process') +
        arrowSvg(520, 580) + boxSvg(580, 220, '求解物理场输出', 'Solved State', '') + '</g></svg>';
    }
    $('flowsheet').innerHTML = html;
  }

  // ---- operating point, sweep and report ----
  function kpiFrom(label, value, unit, fmt) { return isNum(value) ? { label: label, value: value, unit: unit, formatted: fmt(value) } : null; }
  function stv(r, p) { return steadyMap(r)[p]; }
  function colStat(r, p, k) { var c = seriesCols(r)[p]; return c ? c[k] : undefined; }
  function P(key, label, unit, extra) { var d = { key: key, label: label, unit: unit, kind: 'param', name: key, primary: false }; for (var k in extra || {}) d[k] = extra[k]; return d; }
  var OP_PARAM_CONFIGS = {
    'hot-oil-70km': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { var v = stv(r, 'hot_600.T_avg'), d = stv(r, 'hot_600.dP_total_MPa'); return kpiFrom('hot_600.T_avg', v, 'K', function (x) { return 'T_avg = ' + x.toFixed(4) + ' K' + (isNum(d) ? ' (ΔP=' + d.toFixed(4) + ' MPa)' : ''); }); },
      params: [P('T_in', '入口油温 T_in', 'K', { primary: true }), P('Q_set', '管输流量 Q_set (600)', 'm³/s', { kind: 'scope_set', scope: 'hot_600' }), P('T_soil', '埋地土温 T_soil', 'K')] },
    'pipeline-hydraulics': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { return kpiFrom('newt_qp.dP_MPa', stv(r, 'newt_qp.dP_MPa'), 'MPa', function (x) { return 'dP = ' + x.toFixed(6) + ' MPa'; }); },
      params: [P('Q_set', '体积流量 Q_set', 'm³/s', { primary: true }), P('L', '管段长度 L', 'm'), P('mu', '动力粘度 mu', 'Pa·s')] },
    'ieee14-acpf': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { return kpiFrom('b14.net.Vm', stv(r, 'b14.net.Vm'), 'pu', function (x) { return 'Bus14 Vm = ' + x.toFixed(6) + ' pu'; }); },
      params: [P('Vm_ref', '平衡机电压 Vm_ref (Bus 1)', 'pu', { kind: 'scope_set', scope: 'b1', name: 'Vg', primary: true }), P('Pd_b4', '有功负荷 Pd (Bus 4)', 'pu', { kind: 'scope_set', scope: 'b4', name: 'Pd' }), P('Vg_b2', 'PV母线电压 Vg (Bus 2)', 'pu', { kind: 'scope_set', scope: 'b2', name: 'Vg' })] },
    'waterhammer-transient': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { return kpiFrom('max(wh.P1_16)', colStat(r, 'wh.P1_16', 'max'), 'MPa', function (x) { return 'P_peak = ' + x.toFixed(4) + ' MPa'; }); },
      params: [P('P_in_MPa', '入口压力 P_in', 'MPa', { primary: true }), P('a_wave', '水击波速 a_wave', 'm/s'), P('tau_close', '关阀时间 τ_close', 's')] },
    'soil-thermal-96h': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { return kpiFrom('final(batch.T_30)', colStat(r, 'batch.T_30', 'final'), 'K', function (x) { return 'T_30(96h) = ' + x.toFixed(4) + ' K'; }); },
      params: [P('T_hot', '热油入口温度 T_hot', 'K', { primary: true }), P('T_soil', '远场土温 T_soil', 'K'), P('Q_set', '管输流量 Q_set', 'm³/s')] },
    'pump-station-control': { rigorType: 'Verification · 开源/解析基准',
      primaryKpi: function (r) { return kpiFrom('ctrl.P_in(end)', colStat(r, 'ctrl.P_in', 'final'), 'MPa', function (x) { return 'P_in(end) = ' + x.toFixed(4) + ' MPa'; }); },
      params: [P('H_pump', '泵站扬程 H_pump', 'MPa', { primary: true }), P('K_p', 'PI 比例增益 K_p', '1'), P('K_valve', '调压阀系数 K_valve', '1')] },
    'robertson-stiff': { rigorType: 'Verification · 开源/解析基准',
      primaryKpi: function (r) { return kpiFrom('chem.y1(end)', colStat(r, 'chem.y1', 'final'), '1', function (x) { return 'y1(end) = ' + x.toFixed(6); }); },
      params: [P('k1', '反应速率 k1', '1/s', { primary: true }), P('k2', '反应速率 k2', '1/s'), P('k3', '反应速率 k3', '1/s')] },
    'pendulum-index3': { rigorType: 'Verification · 开源/解析基准',
      primaryKpi: function (r) { return kpiFrom('p.x(end)', colStat(r, 'p.x', 'final'), 'm', function (x) { return 'x(end) = ' + x.toFixed(6) + ' m'; }); },
      params: [P('g', '重力加速度 g', 'm/s²', { primary: true }), P('L', '单摆摆长 L', 'm')] },
    'emt-rlc-fault-switching': { rigorType: 'Verification · 解析/标准基准',
      primaryKpi: function (r) { return kpiFrom('max(line.v_C)', colStat(r, 'line.v_C', 'max'), 'pu', function (x) { return 'TRV Peak = ' + x.toFixed(4) + ' pu'; }); },
      params: [P('V_m', '电源幅值 V_m', 'pu', { primary: true }), P('L_line', '线路电感 L_line', 'H/pu'), P('R_line', '线路电阻 R_line', 'Ω/pu')] },
    'emt-lvrt-converter-dae': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { return kpiFrom('max(vsc.v_dc)', colStat(r, 'vsc.v_dc', 'max'), 'pu', function (x) { return 'v_dc Peak = ' + x.toFixed(6) + ' pu'; }); },
      params: [P('P_in', '直流输入功率 P_in', 'pu', { primary: true }), P('C_dc', '直流电容 C_dc', 'pu·s'), P('G_dc', '卸荷阻尼 G_dc', 'pu')] },
    'hybrid-buck-switching-dae': { rigorType: 'Verification · 解析/文献基准',
      primaryKpi: function (r) { return kpiFrom('final(buck.v_C)', colStat(r, 'buck.v_C', 'final'), 'V', function (x) { return 'v_C(2ms) = ' + x.toFixed(4) + ' V'; }); },
      params: [P('V_in', '直流母线电压 V_in', 'V', { primary: true }), P('R_load', '负载电阻 R_load', 'Ω'), P('L_f', '滤波电感 L_f', 'H')] },
    'illcond-high-rx-feeder-steady': { rigorType: 'Validation · 公开文献基准',
      primaryKpi: function (r) { var v = stv(r, 'grid.P_loss'), v18 = stv(r, 'grid.V18'); return kpiFrom('grid.P_loss', isNum(v) ? v * 10000 : v, 'kW', function (x) { return 'P_loss = ' + x.toFixed(3) + ' kW' + (isNum(v18) ? ' (V18=' + v18.toFixed(4) + ' pu)' : ''); }); },
      params: [] }
  };
  function reEscape(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }
  // The value attribute of a definition in the text: [start, end) of its value, or null.
  function locateParam(text, def) {
    var m, re;
    if (def.kind === 'scope_set') {
      re = new RegExp('<scope\\b[^>]*\\binstance\\s*=\\s*"' + reEscape(def.scope) + '"[^>]*>([\\s\\S]*?)</scope\\s*>', 'i');
      m = re.exec(text);
      if (!m) return null;
      var inner = m[1], base = m.index + m[0].indexOf(inner);
      var r2 = new RegExp('<set\\b[^>]*?\\bpath\\s*=\\s*"' + reEscape(def.name) + '"[^>]*?\\bvalue\\s*=\\s*"([^"]*)"', 'i');
      var m2 = r2.exec(inner);
      if (!m2) return null;
      var vs = base + m2.index + m2[0].length - m2[1].length - 1;
      return [vs, vs + m2[1].length];
    }
    re = new RegExp('<parameter\\b[^>]*?\\bname\\s*=\\s*"' + reEscape(def.name) + '"[^>]*?\\bdefault\\s*=\\s*"([^"]*)"', 'i');
    m = re.exec(text);
    if (!m) return null;
    var s = m.index + m[0].length - m[1].length - 1;
    return [s, s + m[1].length];
  }
  function readParamValueFromSource(text, def) {
    var loc = locateParam(text, def);
    if (!loc) return undefined;
    var v = parseFloat(text.slice(loc[0], loc[1]));
    return isFinite(v) ? v : undefined;
  }
  function formatExactParamNum(v) {
    if (!isNum(v)) return '0';
    return String(Number(v.toPrecision(12)));
  }
  function substituteParamInSource(text, def, value) {
    var loc = locateParam(text, def);
    if (!loc) return text;
    return text.slice(0, loc[0]) + formatExactParamNum(value) + text.slice(loc[1]);
  }
  function parseAndRenderOpParams() {
    var c = activeCase(), cfg = c && OP_PARAM_CONFIGS[c.id], text = $('source').value, params = [];
    if (cfg) {
      cfg.params.forEach(function (d) {
        var cur = readParamValueFromSource(text, d);
        if (cur === undefined) return;
        var ref = readParamValueFromSource(c.source, d);
        params.push({ def: d, value: cur, reference: ref === undefined ? cur : ref });
      });
    } else {
      var re = /<parameter\b[^>]*?\bname\s*=\s*"([^"]*)"[^>]*?\btype\s*=\s*"([^"]*)"[^>]*?\bdefault\s*=\s*"([^"]*)"/gi, m;
      while ((m = re.exec(text)) && params.length < 3) {
        var v = parseFloat(m[3]);
        if (!isFinite(v)) continue;
        params.push({ def: { key: m[1], label: m[1] + ' (' + m[2] + ')', unit: m[2], kind: 'param', name: m[1], primary: params.length === 0 }, value: v, reference: v });
      }
    }
    state.opParams = params;
    $('op-delta').textContent = '';
    if (!params.length) { $('op-inputs').innerHTML = '<div class="placeholder">当前模型无可解析的物理参数标签</div>'; return; }
    $('op-inputs').innerHTML = params.map(function (p, i) {
      return '<div class="op-field"><div>' + escapeHtml(p.def.label) + ' <span class="ptag">' + (p.def.primary ? '主扫描参数' : escapeHtml(p.def.name)) + '</span></div>' +
        '<input type="number" step="any" data-op="' + i + '" value="' + escapeHtml(formatExactParamNum(p.value)) + '"><span class="tag">' + escapeHtml(p.def.unit) + '</span>' +
        '<div class="small">文献基准: ' + escapeHtml(formatExactParamNum(p.reference)) + ' ' + escapeHtml(p.def.unit) + '</div></div>';
    }).join('');
  }
  function updateOpLiveKpi(reply) {
    var c = activeCase(), cfg = c && OP_PARAM_CONFIGS[c.id];
    if (!reply || !reply.ok) { $('op-kpi').textContent = '主指标: 待求解'; return; }
    var k = cfg && cfg.primaryKpi(reply);
    $('op-kpi').textContent = k ? '主指标: ' + k.formatted : '已完成求解 (' + reply.duration_ms + ' ms)';
  }
  function handleOpResolve() {
    if (state.busy || !state.opParams.length) return;
    var inputs = document.querySelectorAll('#op-inputs input[data-op]'), vals = [];
    for (var i = 0; i < inputs.length; i++) {
      var v = parseFloat(inputs[i].value);
      if (!isFinite(v)) { showToast('参数 ' + state.opParams[i].def.label + ' 必须是有效数值'); return; }
      vals.push(v);
    }
    var text = $('source').value, notes = [];
    state.opParams.forEach(function (p, k) {
      text = substituteParamInSource(text, p.def, vals[k]);
      var diff = vals[k] - p.reference;
      if (Math.abs(diff) > 1e-12) notes.push(p.def.key + ' ' + (diff >= 0 ? '+' : '') + formatExactParamNum(diff) + ' ' + p.def.unit);
    });
    $('source').value = text; updateLineNumbers();
    $('op-delta').textContent = notes.length ? '相对文献基准偏移: ' + notes.join(' · ') : '当前为文献基准精确工况';
    runAction(state.mode);
  }
  function handleOpReset() {
    var c = activeCase();
    if (state.busy || !c) return;
    $('source').value = c.source; updateLineNumbers(); parseAndRenderOpParams();
    $('op-delta').textContent = '已恢复文献基准工况';
    runAction(state.mode).then(function () { showToast('已恢复文献基准工况并重新求解'); });
  }
  function handleOpSweep() {
    if (state.busy || !state.opParams.length) return;
    var p = state.opParams.filter(function (q) { return q.def.primary; })[0] || state.opParams[0];
    var base = isNum(p.reference) ? p.reference : p.value, doc = $('source').value, c = activeCase();
    var cfg = c && OP_PARAM_CONFIGS[c.id];
    state.busy = true; setRunButtons(true);
    state.sweepDoc = doc;
    $('sweep-box').hidden = false;
    $('sweep-title').textContent = '三工况参数灵敏度扫描 · ' + p.def.label + ' (0.9× / 1.0× / 1.1×)';
    $('sweep-status').textContent = '正在执行 3 次真实原生求解...';
    setDiagnostic('busy', '参数扫描', '正在对 ' + p.def.key + ' 执行 0.9× / 1.0× / 1.1× 三工况实时求解...');
    var factors = [[0.9, '0.9×'], [1.0, '1.0× (基准)'], [1.1, '1.1×']], rows = [], total = 0;
    var chain = Promise.resolve();
    factors.forEach(function (f) {
      chain = chain.then(function () {
        var value = Number((base * f[0]).toPrecision(10));
        return postRun(requestBody(state.mode, substituteParamInSource(doc, p.def, value))).then(function (reply) {
          var k = reply.ok && cfg ? cfg.primaryKpi(reply) : null;
          var residual = reply.ok ? (reply.solve_meta ? expForm(reply.solve_meta.residual, 2) : reply.series ? reply.series.step_count + ' steps' : 'OK') : (reply.error_code || 'ERR');
          rows.push({ multLabel: f[1], isBase: f[0] === 1.0, paramText: p.def.key + ' = ' + formatExactParamNum(value) + ' ' + p.def.unit,
            shaFull: reply.input_sha256 || '', sha16: reply.input_sha256 ? reply.input_sha256.slice(0, 16) + '…' : '—',
            kpiText: k ? k.formatted : (reply.ok ? '已收敛' : '失败 (exit=' + reply.exit_code + ')'), residualText: residual, durationMs: reply.duration_ms || 0 });
          total += reply.duration_ms || 0;
          state.sweepRows = rows.slice(); renderSweepTable();
        });
      });
    });
    return chain.then(function () {
      $('sweep-status').textContent = '3 / 3 原生实解完成 · 总计 ' + total + ' ms';
      setDiagnostic('ok', '扫描完成', p.def.key + ' 三工况 (0.9× / 1.0× / 1.1×) 真实求解完成，总耗时 ' + total + ' ms');
      showToast('三工况参数扫描完成 (' + total + ' ms)');
    }).catch(function (e) {
      $('sweep-status').textContent = '扫描异常';
      setDiagnostic('err', '扫描失败', String(e && e.message || e));
    }).then(function () { state.busy = false; setRunButtons(false); });
  }
  function renderSweepTable() {
    var rows = state.sweepRows;
    if (!rows.length) { $('sweep-box').hidden = true; $('sweep-table').innerHTML = ''; return; }
    $('sweep-box').hidden = false;
    $('sweep-table').innerHTML = '<thead><tr><th>工况倍率</th><th>参数值</th><th>输入 SHA-256</th><th>主结果指标</th><th>残差</th><th>耗时 ms</th></tr></thead><tbody>' +
      rows.map(function (r) {
        return '<tr' + (r.isBase ? ' class="base"' : '') + '><td>' + escapeHtml(r.multLabel) + '</td><td class="num">' + escapeHtml(r.paramText) +
          '</td><td class="num" title="' + escapeHtml(r.shaFull) + '">' + escapeHtml(r.sha16) + '</td><td>' + escapeHtml(r.kpiText) + '</td><td class="num">' +
          escapeHtml(r.residualText) + '</td><td class="num">' + escapeHtml(r.durationMs + ' ms') + '</td></tr>';
      }).join('') + '</tbody>';
  }
  function utcNow() { return new Date().toISOString().replace('T', ' ').slice(0, 19); }
  // The report holds one run: the last solve or simulate reply, the document
  // it was computed from with that reply's digests and command, the check of
  // that same document, and the sweep only when it varied that document.
  function exportA4Report() {
    var r = state.lastRun, d = state.lastRunDoc, rows = [];
    if (r && r.steady_vars && r.steady_vars.length) rows = r.steady_vars.slice(0, 40).map(function (v) { return [v.path, fmtNum(v.value), v.unit]; });
    else if (r && r.series && r.series.columns.length) rows = r.series.columns.slice(0, 20).map(function (c) {
      return [c.name, 'min=' + fmtNum(c.min) + ', max=' + fmtNum(c.max) + ', final=' + fmtNum(c.final), 'time-series (' + r.series.step_count + ' steps)'];
    });
    else rows = [['尚未运行求解', '', '']];
    var s = d ? d.check : state.lastCheck && state.lastCheck.check_summary;
    var check = s ? 'five_level=' + s.five_level + ', models=' + s.models + ', systems=' + s.systems + ', types=' + s.types + ', units=' + s.units : '未执行';
    var filename = d ? d.filename : state.filename, mode = d ? d.mode : state.mode;
    var bin = d ? d.kivo_bin_sha256 || state.lastBinSha256 : state.lastBinSha256, input = d ? d.input_sha256 : state.lastInputSha256;
    var command = d ? d.command : $('terminal-cmd').textContent;
    var sweep = state.sweepRows.length && (!d || state.sweepDoc === d.source) ? state.sweepRows : [];
    var c = activeCase(), edited = d && (!c || c.filename !== d.filename || c.source !== d.source);
    var e = escapeHtml;
    var html = '<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><title>' + e('Torvane KIVO A4 工程校核报告 — ' + filename) + '</title><style>' +
      '@page{size:A4;margin:18mm}body{max-width:794px;margin:0 auto;font-family:sans-serif;font-size:12px;color:#0F172A}' +
      'header{border-bottom:3px solid #0F3D75;padding-bottom:6px}table{border-collapse:collapse;width:100%;font-family:monospace}' +
      'th,td{border:1px solid #CBD5E1;padding:3px 6px;text-align:left}th{background:#EFF6FF}.box{background:#F1F5F9;padding:8px;margin:10px 0}' +
      'pre{font-size:9px;white-space:pre-wrap;word-break:break-all;border:1px solid #CBD5E1;padding:6px}</style></head><body>' +
      '<header><h1>Torvane · KIVO 工程校核报告</h1><div>' + e('文件: ' + filename + ' · 模式: ' + mode) + '</div><div>' + e('生成时间: ' + utcNow() + ' UTC') + '</div></header>' +
      '<div class="box"><div>kivo 内核 SHA-256: ' + e(bin || '—') + '</div><div>模型输入 SHA-256: ' + e(input || '—') +
      '</div>' + (d ? '<div>运行时间: ' + e(d.timestamp_utc || '—') + '</div>' : '') + '<div>五级检查: ' + e(check) + '</div><div>复现命令: ' + e(command) + '</div>' +
      (edited ? '<div>' + e('模型输入与内置算例原文不同：复现前请将文末源码保存为 ' + filename + '（其 SHA-256 即上列模型输入 SHA-256）。') + '</div>' : '') + '</div>' +
      '<h2>关键计算结果摘要</h2><table><tr><th>变量</th><th>数值 / 统计</th><th>单位 / 说明</th></tr>' +
      rows.map(function (x) { return '<tr><td>' + e(x[0]) + '</td><td>' + e(x[1]) + '</td><td>' + e(x[2]) + '</td></tr>'; }).join('') + '</table>';
    if (sweep.length) {
      html += '<h2>三工况参数灵敏度扫描 (0.9× / 1.0× / 1.1×)</h2><table><tr><th>工况倍率</th><th>参数值</th><th>输入 SHA-256</th><th>主结果指标</th><th>残差</th><th>耗时 ms</th></tr>' +
        sweep.map(function (w) { return '<tr><td>' + e(w.multLabel) + '</td><td>' + e(w.paramText) + '</td><td>' + e(w.sha16) + '</td><td>' + e(w.kpiText) + '</td><td>' + e(w.residualText) + '</td><td>' + e(w.durationMs + ' ms') + '</td></tr>'; }).join('') + '</table>';
    }
    if (d) html += '<h2>' + e('模型输入源码 (' + filename + ')') + '</h2><pre class="source">' + e(d.source) + '</pre>';
    html += '<footer><p>Torvane · KIVO Vantle</p></footer></body></html>';
    download(filename.replace(/\.kivo$/i, '') + '-A4-report.html', 'text/html;charset=utf-8', html);
    showToast('已导出 A4 工程校核报告 (.html)');
  }

  // ---- verification panel ----
  function atT(col, t, times) {
    if (!col || !times || !times.length) return undefined;
    var best = 0;
    for (var i = 1; i < times.length; i++) if (Math.abs(times[i] - t) < Math.abs(times[best] - t)) best = i;
    return col.values[best];
  }
  function mkRow(label, unit, ref, live, tol) {
    tol = tol || {};
    var row = { label: label, unit: unit, refVal: ref, liveVal: isNum(live) ? live : undefined, absErr: undefined, relErrPct: undefined, status: 'PENDING',
      tolText: tol.abs != null ? '|Δ| ≤ ' + tolNum(tol.abs) + (unit && unit !== '1' ? (unit === '°' ? '' : ' ') + unit : '') : (tol.rel != null && Math.abs(ref) > 1e-15) ? '|Δ|/|Ref| ≤ ' + tol.rel + ' %' : '|Δ| < 1e-6' };
    if (!isNum(live)) return row;
    row.absErr = Math.abs(live - ref);
    // A reference of 0 has no relative error: such a row is judged by its
    // absolute error alone and shows "—" for the relative one.
    if (Math.abs(ref) > 1e-15) row.relErrPct = row.absErr / Math.abs(ref) * 100;
    var pass = tol.abs != null ? row.absErr <= tol.abs : (tol.rel != null && row.relErrPct != null) ? row.relErrPct <= tol.rel : row.absErr < 1e-6;
    row.status = pass ? 'VERIFIED PASS' : 'CHECK';
    return row;
  }
  // A conservation item is a check the page computed from the reply: pass
  // true or false once its value exists, null while it is PENDING. `limit`
  // is the criterion the verdict used, as the manifest states it.
  function tolNum(v) { return v >= 1e-3 && v < 1e4 ? String(v) : expForm(v, 0); }
  function item(label, value, pass, note, limit) {
    return { label: label, value: value, pass: value === 'PENDING' ? null : !!pass, note: note, limit: limit || '' };
  }
  // A figure of the document shown beside the checks; it is no verdict.
  function infoItem(label, value, note) { return { label: label, value: value, pass: null, info: true, note: note, limit: '' }; }
  function resItem(label, m, limit) {
    var r = m ? m.residual : undefined;
    return item(label, isNum(r) ? expForm(r, 3) : 'PENDING', isNum(r) && r < limit, '求解器报告的非线性残差无穷范数，阈值 ' + expForm(limit, 0), '‖F‖∞ < ' + expForm(limit, 0));
  }
  // A parameter's default as the run's document states it (the document the
  // reply was computed from), or undefined.
  function runParam(name) {
    return state.lastRunDoc ? readParamValueFromSource(state.lastRunDoc.source, { kind: 'param', name: name }) : undefined;
  }
  // Hot oil: the document's rho = 900 kg/m³ and Q_set = 0.1667 / 0.3333 m³/s
  // on a 0.5 m bore give m_dot = ρ·Q and v = 4Q/(πD²).
  var HOT_MDOT_600 = 900 * 0.1667, HOT_V_1200 = 4 * 0.3333 / (Math.PI * 0.5 * 0.5);
  // Hot oil: temperature drop over the 70 km line at 600 and 1200 m³/h, the
  // document's heat balance m_dot·cp·dT/dz = -K_l (T - T_soil) + Q·(-dP/dz)
  // with its viscosity law integrated by Runge-Kutta (steps of 10 m and 1 m
  // agree to 1e-6 K). The 70 upwind cells pin T_1 to the inlet at the first
  // cell centre, so T_70 lies 69 km downstream and the drop they report is
  // about 1.4 % short of the line's; the tolerances allow for that.
  var HOT_DT = [11.608230, 4.689229];
  // The published solution of the IEEE 14-bus case: Vm (pu) and Va (degrees).
  var IEEE14_VM = [1.060, 1.045, 1.010, 1.019, 1.020, 1.070, 1.062, 1.090, 1.056, 1.051, 1.057, 1.055, 1.050, 1.036];
  var IEEE14_VA = [0, -4.98, -12.72, -10.33, -8.78, -14.22, -13.37, -13.36, -14.94, -15.10, -14.79, -15.07, -15.16, -16.04];
  // 7.5e8 as "7.50 × 10⁸".
  function timesTen(v) {
    var e = Math.floor(Math.log10(Math.abs(v))), m = v / Math.pow(10, e), sup = '⁰¹²³⁴⁵⁶⁷⁸⁹';
    var digits = String(Math.abs(e)).split('').map(function (d) { return sup[+d]; }).join('');
    return m.toFixed(2) + ' × 10' + (e < 0 ? '⁻' : '') + digits;
  }
  // Water hammer: initial pressures either side of the valve (MPa) and the
  // Joukowsky surge a·ṁ₀/A of the case (1050 m/s, 168.86 kg/s, 0.19634954 m²).
  var WH_P_UP = 3.0, WH_P_DN = 2.8, WH_DPJ = 1050 * 168.86 / 0.19634954 / 1e6;
  // Transient references: the examples' own equations integrated with
  // classical Runge-Kutta at two step sizes that agree to the digits given,
  // switching and event instants hit exactly. Extremes are those of the
  // continuous solution, and "at t" values the state at that time.
  // Soil: the 30-cell upwind system, 96 h; T_s_1 peaks at 302.0437 K, while
  // the outlet soil never warms above its initial 294 K and ends at 291.0755 K.
  var SOIL_TS1_MAX = 302.0437, SOIL_TS30_END = 291.0755;
  // Pump station at t = 60 s; the integral action then settles the loop at
  // P_in = P_set = 2.0 MPa and u_valve = (H_pump - d_amp - P_set) / (R_line K_valve P_set) = 0.15.
  var PUMP_P60 = 1.981852, PUMP_U60 = 0.1631119;
  // RLC fault: i_L max / min and v_C max / min over 0..0.08 s.
  var RLC_REF = [0.2539707, -0.1360592, 3.4967005, -2.5527869];
  // LVRT: v_dc peak, v_dc and i_d at 0.35 s (the DC loop is still settling
  // towards 1.0 and P_in = 0.8), and the reactive-current floor -K_q (1 - v_sag).
  var LVRT_VDC_MAX = 1.1538882, LVRT_VDC_END = 1.0089507, LVRT_ID_END = 0.8040492, LVRT_IQ_MIN = -1.375 * (1 - 0.2);
  // Buck: v_C at 2 ms, v_C max, i_L max / min (no freewheeling diode, so i_L
  // turns negative while the switch is off).
  var BUCK_REF = [24.982155, 25.867726, 9.6919374, -4.7334801];
  function maxOver(n, f) { var m = -Infinity; for (var i = 0; i < n; i++) m = Math.max(m, f(i)); return m; }
  var VV_SPECS = {
    'hot-oil-70km': { title: '70 km 埋地热油管道温降 — 苏霍夫温降公式与文献实测对标', domain: '热力-水力耦合 (1D FVM)', ref: 'GB 50253-2014 · 苏霍夫温降', citation: '输油管道工程设计规范 GB 50253；苏霍夫轴向温降公式 T(z) = T_s + (T_in − T_s)·exp(−K·z/(ṁ·c_p))，600 / 1200 m³/h 双工况。温降真值为本算例管线热平衡（散热、摩擦生热与粘温关系）在 70 km 上的收敛积分解。', plot: '沿程油温分布 T(z) · Q=600 m³/h',
      evaluate: function (s, c, r) {
        var m = r && r.solve_meta, rows = [
          mkRow('600 m³/h 总温降 ΔT (管线方程收敛解)', 'K', HOT_DT[0], s['hot_600.dT_total'], { rel: 3.5 }), mkRow('600 m³/h 末站油温 T_70 (管线方程收敛解)', 'K', 318.15 - HOT_DT[0], s['hot_600.T_70'], { rel: 0.5 }),
          mkRow('1200 m³/h 总温降 ΔT (管线方程收敛解)', 'K', HOT_DT[1], s['hot_1200.dT_total'], { rel: 3.0 }), mkRow('1200 m³/h 末站油温 T_70 (管线方程收敛解)', 'K', 318.15 - HOT_DT[1], s['hot_1200.T_70'], { rel: 0.5 }),
          mkRow('600 m³/h 质量流量 m_dot (守恒解析)', 'kg/s', HOT_MDOT_600, s['hot_600.m_dot'], { abs: 1e-6 }), mkRow('1200 m³/h 流速 v (连续性解析)', 'm/s', HOT_V_1200, s['hot_1200.v'], { rel: 0.01 })];
        var md = s['hot_600.m_dot'], t1 = s['hot_600.T_1'];
        var cons = [resItem('全局非线性残差 ||F(x)||∞', m, 1e-9),
          item('质量守恒偏差 |m_dot - ρQ|', isNum(md) ? expForm(Math.abs(md - HOT_MDOT_600), 2) + ' kg/s' : 'PENDING', isNum(md) && Math.abs(md - HOT_MDOT_600) < 1e-9, '质量流量与 ρ·Q = 900 × 0.1667 = 150.03 kg/s 的解析一致性', '|Δ| < 1e-9 kg/s'),
          item('入口热边界闭合 |T_1 - 318.15 K|', isNum(t1) ? expForm(Math.abs(t1 - 318.15), 2) + ' K' : 'PENDING', isNum(t1) && Math.abs(t1 - 318.15) < 1e-9, '入口 Dirichlet 温度边界', '|Δ| < 1e-9 K')];
        var xs = [], refs = [], live = [];
        for (var k = 1; k <= 66; k += 5) { xs.push(k); refs.push(278.15 + 40 * Math.exp(-1.708248 * 1000 * k / (150 * 2200)) + 0.0085 * k); live.push(s['hot_600.T_' + k]); }
        return { rows: rows, cons: cons, parity: { xLabel: '管道里程 z (km)', yLabel: '油温 T (K) · Q=600 m³/h', xs: xs, refs: refs, live: live } };
      } },
    'ieee14-acpf': { title: 'IEEE 14 节点交流潮流 — 公开算例发布潮流解对标', domain: '交流电网潮流 (Polar NR)', ref: 'IEEE 14-Bus Test Case (IEEE CDF, 1962)', citation: 'University of Washington Power Systems Test Case Archive, IEEE 14-bus (IEEE Common Data Format, 100 MVA)；发布潮流解 Vm 三位小数、Va 两位小数 (°)，PV 母线保持设定电压。', plot: '14 节点电压幅值 Vm',
      evaluate: function (s, c, r) {
        var rows = IEEE14_VM.map(function (ref, i) { return mkRow('Bus ' + (i + 1) + ' 电压幅值 Vm', 'pu', ref, s['b' + (i + 1) + '.net.Vm'], { abs: 2e-3 }); });
        var vaRows = [];
        for (var i = 1; i < 14; i++) {
          var va = s['b' + (i + 1) + '.net.Va'];
          vaRows.push(mkRow('Bus ' + (i + 1) + ' 电压相角 Va', '°', IEEE14_VA[i], isNum(va) ? va * 180 / Math.PI : undefined, { abs: 0.05 }));
        }
        var p1 = s['b1.net.P'];
        var slack = mkRow('Slack Bus 1 平衡机有功出力 P_gen', 'MW', 232.4, isNum(p1) ? -100 * p1 : undefined, { abs: 1 });
        var maxErr, maxVa;
        rows.forEach(function (w) { if (isNum(w.absErr)) maxErr = Math.max(maxErr || 0, w.absErr); });
        vaRows.forEach(function (w) { if (isNum(w.absErr)) maxVa = Math.max(maxVa || 0, w.absErr); });
        var cons = [item('14 节点最大电压误差 max|ΔVm|', isNum(maxErr) ? expForm(maxErr, 3) + ' pu' : 'PENDING', maxErr <= 2e-3, '14 个母线电压幅值与发布解的最大偏差（发布解三位小数）', '≤ 2e-3 pu'),
          item('13 节点最大相角误差 max|ΔVa|', isNum(maxVa) ? maxVa.toFixed(4) + '°' : 'PENDING', maxVa <= 0.05, '母线电压相角与发布解的最大偏差（发布解两位小数）', '≤ 0.05°'),
          item('平衡节点有功偏差 |ΔP_slack|', isNum(slack.absErr) ? expForm(slack.absErr, 3) + ' MW' : 'PENDING', isNum(slack.absErr) && slack.absErr <= 1, '平衡机有功出力与发布值 232.4 MW', '≤ 1 MW'),
          resItem('交流潮流残差 ||F(x)||∞', r && r.solve_meta, 1e-11)];
        rows = rows.concat(vaRows); rows.push(slack);
        return { rows: rows, cons: cons, parity: { xLabel: '母线编号 Bus ID', yLabel: '节点电压幅值 Vm (pu)', xs: IEEE14_VM.map(function (x, i) { return i + 1; }), refs: IEEE14_VM, live: IEEE14_VM.map(function (x, i) { return s['b' + (i + 1) + '.net.Vm']; }) } };
      } },
    'robertson-stiff': { title: 'Robertson 刚性化学动力学 — 刚性 ODE 测试集参考解对标', domain: '刚性化学动力学 (Stiff ODE)', ref: 'Hairer & Wanner, Test Set for IVP Solvers', citation: 'Hairer E., Wanner G., Solving ODE II: Stiff and DAE Problems；Bari IVP Test Set (Robertson 问题) 参考解。', plot: 'y1(t) 时间锚点',
      evaluate: function (s, c) {
        var y1 = c['chem.y1'], y2 = c['chem.y2'], y3 = c['chem.y3'], ok = y1 && y2 && y3, t = ok ? c.__t : null;
        var drift = ok ? maxOver(y1.values.length, function (i) { return Math.abs(y1.values[i] + y2.values[i] + y3.values[i] - 1); }) : undefined;
        var sum40 = ok ? atT(y1, 40, t) + atT(y2, 40, t) + atT(y3, 40, t) : undefined;
        var rows = [mkRow('全局质量守恒不变量 max|Σy - 1|', '1', 0.0, drift, { abs: 1e-10, res: true }),
          mkRow('t = 0.4 s 组分 y1 (Test Set)', '1', 0.9851721139, ok ? atT(y1, 0.4, t) : undefined, { rel: 0.2 }),
          mkRow('t = 4.0 s 组分 y1 (Test Set)', '1', 0.9055186786, ok ? atT(y1, 4.0, t) : undefined, { rel: 0.2 }),
          mkRow('t = 40.0 s 组分 y1 (Test Set)', '1', 0.7158270687, ok ? atT(y1, 40, t) : undefined, { rel: 0.2 }),
          mkRow('t = 40.0 s 组分 y2 (Test Set)', '1', 9.18553476e-6, ok ? atT(y2, 40, t) : undefined, { rel: 0.5 }),
          mkRow('t = 40.0 s 组分 y3 (Test Set)', '1', 0.2841637457, ok ? atT(y3, 40, t) : undefined, { rel: 0.2 }),
          mkRow('t = 40.0 s 质量守恒和 y1+y2+y3', '1', 1.0, sum40, { abs: 1e-10 })];
        var k1 = runParam('k1'), k3 = runParam('k3');
        var cons = [item('全局质量守恒残差 max|y1+y2+y3-1|', isNum(drift) ? expForm(drift, 3) : 'PENDING', isNum(drift) && drift < 1e-10, '三组分摩尔分数之和恒为 1', '< 1e-10'),
          item('末态质量守恒和 Σy(40s)', isNum(sum40) ? sum40.toFixed(15) : 'PENDING', isNum(sum40) && Math.abs(sum40 - 1) <= 1e-10, 't = 40 s 时的组分和', '|Σy − 1| ≤ 1e-10'),
          infoItem('刚性时间尺度跨度 k3/k1', ok && isNum(k1) && isNum(k3) && k1 !== 0 ? timesTen(k3 / k1) : 'PENDING', '本次运行文档的速率常数之比（文档参数，非判定）')];
        return { rows: rows, cons: cons, parity: { xLabel: '时间锚点 t (s) [0, 0.4, 4, 40]', yLabel: '反应物摩尔分数 y1', xs: [0.0, 0.4, 4.0, 40.0], refs: [1.0, 0.9851721139, 0.9055186786, 0.7158270687],
          live: ok ? [y1.values[0], atT(y1, 0.4, t), atT(y1, 4.0, t), atT(y1, 40, t)] : [undefined, undefined, undefined, undefined] } };
      } },
    'pendulum-index3': { title: 'Index-3 笛卡尔单摆 — 几何约束与机械能解析对标', domain: '高指标 DAE (Index-3)', ref: 'Hairer, Lubich & Roche (1989)', citation: 'Hairer E., Lubich C., Roche M., The Numerical Solution of DAE Systems by Runge-Kutta Methods；约束 x²+y²=L² 的解析不变量。', plot: '摆长平方 r²(t)',
      evaluate: function (s, c) {
        var x = c['p.x'], y = c['p.y'], vx = c['p.vx'], vy = c['p.vy'], ok = x && y && vx && vy, t = ok ? c.__t : null;
        function r2(tt) { return ok ? Math.pow(atT(x, tt, t), 2) + Math.pow(atT(y, tt, t), 2) : undefined; }
        var e0 = ok ? 0.5 * (vx.values[0] * vx.values[0] + vy.values[0] * vy.values[0]) + 9.81 * y.values[0] : undefined;
        var rows = [mkRow('t = 0.0 s 初始约束闭合 x²+y²', 'm²', 1.0, r2(0), { abs: 1e-12 })];
        [0.5, 1.0, 1.5, 2.0].forEach(function (tt) { rows.push(mkRow('t = ' + tt.toFixed(1) + ' s 几何约束不变量 r²(t)', 'm²', 1.0, r2(tt), { abs: 0.01 })); });
        rows.push(mkRow('初始机械能 E(0) = g·y(0)', 'J/kg', 5.886, e0, { abs: 1e-6 }));
        var n = ok ? x.values.length : 0;
        var drift = ok ? maxOver(n, function (i) { return Math.abs(x.values[i] * x.values[i] + y.values[i] * y.values[i] - 1); }) : undefined;
        var orth = ok ? maxOver(n, function (i) { return Math.abs(x.values[i] * vx.values[i] + y.values[i] * vy.values[i]); }) : undefined;
        var cons = [item('最大几何约束漂移 max|x²+y²-L²|', isNum(drift) ? expForm(drift, 3) + ' m²' : 'PENDING', isNum(drift) && drift < 0.01, '位置约束漂移', '< 0.01 m²'),
          item('速度正交性偏差 max|x·vx+y·vy|', isNum(orth) ? expForm(orth, 3) + ' m²/s' : 'PENDING', isNum(orth) && orth < 0.02, '隐含速度约束', '< 0.02 m²/s'),
          item('初始机械能闭合 E(0)', isNum(e0) ? e0.toFixed(6) + ' J/kg' : 'PENDING', isNum(e0) && Math.abs(e0 - 5.886) <= 1e-6, '初始势能 g·y(0)', '|E(0) − 5.886| ≤ 1e-6 J/kg')];
        return { rows: rows, cons: cons, parity: { xLabel: '时间 t (s)', yLabel: '摆长平方 r² = x²+y² (m²)', xs: [0.0, 0.5, 1.0, 1.5, 2.0], refs: [1, 1, 1, 1, 1], live: [0, 0.5, 1.0, 1.5, 2.0].map(r2) } };
      } },
    'pipeline-hydraulics': { title: '长输管道牛顿 / 幂律流体压降 — 规范公式与解析解对标', domain: '稳态管道水力学', ref: 'GB 50253-2014', citation: '输油管道工程设计规范 GB 50253；Blasius 摩阻公式与 Metzner-Reed 幂律流体雷诺数。', plot: '压降与流速对标',
      evaluate: function (s, c, r) {
        var rows = [mkRow('牛顿流体 P-P 工况流量 Q', 'm³/h', 954.3, s['newt_pp.Q_m3h'], { rel: 0.5 }), mkRow('牛顿流体 Q-P 工况压降 ΔP', 'MPa', 2.489, s['newt_qp.dP_MPa'], { rel: 0.5 }),
          mkRow('非牛顿幂律流体压降 ΔP (GB 50253)', 'MPa', 1.755, s['nonnewt.dP_MPa'], { rel: 0.5 }), mkRow('牛顿流体流速 v (连续性解析)', 'm/s', 1.2732395447, s['newt_qp.v'], { rel: 0.01 }),
          mkRow('非牛顿流体流速 v (连续性解析)', 'm/s', 0.7665078942, s['nonnewt.v'], { rel: 0.01 })];
        var v = s['newt_qp.v'];
        var cons = [resItem('非线性水力方程残差 ||F(x)||∞', r && r.solve_meta, 1e-7),
          item('体积流量连续性 v = 4Q/(πD²)', isNum(v) ? expForm(Math.abs(v - 1.2732395447), 2) + ' m/s' : 'PENDING', isNum(v) && Math.abs(v - 1.2732395447) < 1e-6, '连续性方程解析值', '|Δ| < 1e-6 m/s')];
        return { rows: rows, cons: cons, parity: { xLabel: '对标指标', yLabel: '物理量数值', xs: ['牛顿 ΔP (MPa)', '非牛顿 ΔP (MPa)', '牛顿 v (m/s)', '非牛顿 v (m/s)'], refs: [2.489, 1.755, 1.2732, 0.7665], live: [s['newt_qp.dP_MPa'], s['nonnewt.dP_MPa'], s['newt_qp.v'], s['nonnewt.v']] } };
      } },
    'waterhammer-transient': { title: '关阀水锤瞬态 — Joukowsky 理论升压解析对标', domain: '管道瞬变流 (1D CFDM)', ref: 'Wylie & Streeter, Fluid Transients', citation: 'Wylie E.B., Streeter V.L., Fluid Transients in Systems；Joukowsky 公式 ΔP = ρ·a·Δv = a·ṁ₀/A。阀门约 20 s 内关闭，反射波 2L/a = 152 s 后才回到阀门，故 60 s 内阀门两侧为完整的 Joukowsky 升压与降压。', plot: '阀门两侧压力特征值',
      evaluate: function (s, c) {
        var up = c['wh.P1_15'], b = c['wh.P1_16'], d = c['wh.P2_1'], dn = c['wh.P2_2'], m = c['wh.m1_16'], ok = up && b && d && dn;
        var rows = [mkRow('阀前近端 Joukowsky 升压峰值 P1_15(max)', 'MPa', WH_P_UP + WH_DPJ, up && up.max, { rel: 1.0 }), mkRow('上游阀前初始压力 P1_16(0)', 'MPa', WH_P_UP, b && b.initial, { abs: 1e-4 }),
          mkRow('下游阀后初始压力 P2_1(0)', 'MPa', WH_P_DN, d && d.initial, { abs: 1e-4 }), mkRow('阀后近端 Joukowsky 降压谷值 P2_2(min)', 'MPa', WH_P_DN - WH_DPJ, dn && dn.min, { rel: 1.0 })];
        var mn = ok ? Math.min(up.min, b.min, d.min, dn.min) : undefined;
        // Joukowsky surge of this run's document: a·ṁ₀/A with its wave speed, its
        // bore and the flow at the valve before the closure.
        var a = runParam('a_wave'), A = runParam('A'), dpj = ok && m && isNum(a) && isNum(A) && A > 0 ? a * m.initial / A / 1e6 : undefined;
        var rise = ok ? up.max - up.initial : undefined, fall = ok ? dn.initial - dn.min : undefined;
        var dev = isNum(dpj) && dpj > 0 ? Math.max(Math.abs(rise - dpj), Math.abs(fall - dpj)) / dpj : undefined;
        var cons = [item('阀门两侧升压 / 降压 vs Joukowsky ΔP_J = a·ṁ₀/A', isNum(dev) ? '+' + rise.toFixed(4) + ' / −' + fall.toFixed(4) + ' MPa · ΔP_J = ' + dpj.toFixed(4) + ' MPa' : 'PENDING', isNum(dev) && dev <= 0.02, '由本次运行文档的 a_wave、A 与阀前初始流量算出的理论升压', '相对偏差 ≤ 2 %'),
          item('全管段压力正定性 min(P)', isNum(mn) ? mn.toFixed(4) + ' MPa' : 'PENDING', isNum(mn) && mn > 0, '无液柱分离', 'min(P) > 0')];
        return { rows: rows, cons: cons, parity: { xLabel: '测点位置', yLabel: '压力 P (MPa)', xs: ['P1_15(max)', 'P1_16(0)', 'P2_1(0)', 'P2_2(min)'], refs: rows.map(function (w) { return w.refVal; }), live: rows.map(function (w) { return w.liveVal; }) } };
      } },
    'soil-thermal-96h': { title: '96h 冷热油交替输送土壤蓄热 — 文献实测温度对标', domain: '管道-土壤耦合传热 (1D FVM)', ref: 'SY/T 0004 · 埋地管道热力计算', citation: '埋地热油管道顺序输送与土壤蓄热研究；冷热油批次交替周期 172,800 s。', plot: '温度测点特征值',
      evaluate: function (s, c) {
        var f = c['batch.T_f_1'], s1 = c['batch.T_s_1'], s30 = c['batch.T_s_30'], ok = f && s1 && s30;
        var rows = [mkRow('冷油批次入口最低温 T_f_1(min)', 'K', 293.15, f && f.min, { rel: 1.0 }), mkRow('热油批次入口最高温 T_f_1(max)', 'K', 313.15, f && f.max, { rel: 1.0 }),
          mkRow('首端土壤初始温度 T_s_1(0)', 'K', 294.00, s1 && s1.initial, { abs: 0.05 }), mkRow('首端土壤蓄热峰值 T_s_1(max)', 'K', SOIL_TS1_MAX, s1 && s1.max, { rel: 0.5 }),
          mkRow('末端土壤 96 h 终温 T_s_30(end)', 'K', SOIL_TS30_END, s30 && s30.final, { abs: 0.05 })];
        var cons = [item('热力学极值原理有界性', s1 ? s1.min.toFixed(2) + ' – ' + s1.max.toFixed(2) + ' K' : 'PENDING', s1 && s1.min > 284.85 && s1.max < 313.15, '土壤温度介于远场与热油之间', '284.85 K < T_s_1 < 313.15 K'),
          infoItem('稳态总传热系数 UA/L', ok ? 'UA/L = 3.0604 W/(m·K)' : 'PENDING', '单位长度总传热（设计值，非判定）')];
        return { rows: rows, cons: cons, parity: { xLabel: '温度测点', yLabel: '温度 T (K)', xs: ['T_f_1(min)', 'T_f_1(max)', 'T_s_1(0)', 'T_s_1(max)', 'T_s_30(end)'], refs: [293.15, 313.15, 294.00, SOIL_TS1_MAX, SOIL_TS30_END], live: rows.map(function (w) { return w.liveVal; }) } };
      } },
    'pump-station-control': { title: '泵站调压阀 PI 闭环 — 控制理论解析对标', domain: '过程控制 (DAE)', ref: 'Åström & Hägglund, PID Controllers', citation: 'Åström K.J., Hägglund T., PID Controllers: Theory, Design and Tuning；进站压力联锁与调压阀执行机构。', plot: '控制特征点',
      evaluate: function (s, c) {
        var p = c['ctrl.P_in'], u = c['ctrl.u_valve'], ui = c['ctrl.u_int'], t = c.__t;
        var rows = [mkRow('进站初始稳态压力 P_in(0)', 'MPa', 2.000, p && p.initial, { abs: 1e-4 }), mkRow('调压阀初始开度 u_valve(0)', '1', 0.750, u && u.initial, { abs: 1e-4 }),
          mkRow('扰动后调压阀开度 u_valve(60 s)', '1', PUMP_U60, u ? atT(u, 60, t) : undefined, { rel: 1.0 }), mkRow('扰动后进站压力 P_in(60 s)', 'MPa', PUMP_P60, p ? atT(p, 60, t) : undefined, { rel: 1.0 })];
        var cons = [item('执行机构物理饱和边界 [0, 1]', u ? '[' + u.min.toFixed(4) + ', ' + u.max.toFixed(4) + ']' : 'PENDING', u && u.min >= 0 && u.max <= 1, '阀位开度物理边界', '0 ≤ u_valve ≤ 1'),
          item('闭环积分状态稳定性 u_int', ui ? 'final = ' + ui.final.toFixed(4) : 'PENDING', ui && isNum(ui.final), '积分器不发散', 'u_int(end) 有限')];
        return { rows: rows, cons: cons, parity: { xLabel: '控制特征点', yLabel: '压力(MPa) / 开度(1)', xs: ['P_in(0)', 'u_valve(0)', 'u_valve(60 s)', 'P_in(60 s)'], refs: [2.000, 0.750, PUMP_U60, PUMP_P60], live: rows.map(function (w) { return w.liveVal; }) } };
      } },
    'emt-rlc-fault-switching': { title: '输电线路短路故障与 TRV — IEEE C37.011 暂态恢复电压对标', domain: '电磁暂态 (EMT)', ref: 'IEEE Std C37.011', citation: 'IEEE Std C37.011 Guide for the Application of TRV for AC High-Voltage Circuit Breakers；RLC 固有振荡频率 f₀ = 1/(2π√LC)。', plot: '电磁暂态特征量',
      evaluate: function (s, c) {
        var iL = c['line.i_L'], vC = c['line.v_C'], Ei = c['line.E_in'], Ed = c['line.E_diss'], ok = iL && vC && Ei && Ed, clos;
        if (ok) {
          var mx = Math.max(1e-12, maxOver(Ei.values.length, function (i) { return Math.abs(Ei.values[i]); }));
          clos = maxOver(Ei.values.length, function (i) { return Math.abs(Ei.values[i] - (0.5 * 0.02 * iL.values[i] * iL.values[i] + 0.5 * 0.00005 * vC.values[i] * vC.values[i] + Ed.values[i])); }) / mx;
        }
        var rows = [mkRow('短路非对称峰值电流 i_L(max)', 'pu', RLC_REF[0], iL && iL.max, { rel: 0.2 }), mkRow('短路负向电流谷值 i_L(min)', 'pu', RLC_REF[1], iL && iL.min, { rel: 0.2 }),
          mkRow('断路器切除 TRV 峰值 v_C(max)', 'pu', RLC_REF[2], vC && vC.max, { rel: 0.25 }), mkRow('TRV 振荡负向峰值 v_C(min)', 'pu', RLC_REF[3], vC && vC.min, { rel: 0.25 }),
          mkRow('相对能量守恒闭合误差 ||E_res||∞/||E_in||∞', '1', 0.0, clos, { abs: 1e-3, res: true })];
        var L = runParam('L_line'), C = runParam('C_bus'), f0 = isNum(L) && isNum(C) && L > 0 && C > 0 ? 1 / (2 * Math.PI * Math.sqrt(L * C)) : undefined;
        var cons = [item('能量守恒相对残差 ||E_in - E_stored - E_diss||∞', isNum(clos) ? expForm(clos, 3) : 'PENDING', isNum(clos) && clos < 1e-3, '输入能量 = 储能 + 耗散', '< 1e-3'),
          infoItem('TRV 固有振荡频率 f₀ = 1/(2π√LC)', ok && isNum(f0) ? f0.toFixed(3) + ' Hz' : 'PENDING', '由本次运行文档的 L_line、C_bus 算出（文档参数，非判定）')];
        return { rows: rows, cons: cons, parity: { xLabel: '电磁暂态特征量', yLabel: '标幺值 (pu)', xs: ['i_L(max)', 'i_L(min)', 'v_C(max)', 'v_C(min)'], refs: RLC_REF, live: rows.slice(0, 4).map(function (w) { return w.liveVal; }) } };
      } },
    'emt-lvrt-converter-dae': { title: '并网变流器 LVRT — IEC 61400-21 低电压穿越对标', domain: '电力电子 DAE', ref: 'IEC 61400-21', citation: 'IEC 61400-21 Measurement and assessment of power quality of grid connected wind turbines；150 ms 电压跌落与无功支撑。', plot: 'LVRT 关键电气量',
      evaluate: function (s, c) {
        var vd = c['vsc.v_dc'], id = c['vsc.i_d'], iq = c['vsc.i_q'], en = c['vsc.E_net'], err;
        if (vd && en) err = maxOver(vd.values.length, function (i) { return Math.abs(0.5 * 0.04 * (vd.values[i] * vd.values[i] - 1) - en.values[i]); });
        var rows = [mkRow('直流母线过压峰值 v_dc(max)', 'pu', LVRT_VDC_MAX, vd && vd.max, { rel: 0.1 }), mkRow('故障恢复后母线电压 v_dc(0.35 s)', 'pu', LVRT_VDC_END, vd ? atT(vd, 0.35, c.__t) : undefined, { abs: 1e-4 }),
          mkRow('LVRT 无功支撑峰值电流 i_q(min)', 'pu', LVRT_IQ_MIN, iq && iq.min, { rel: 0.2 }), mkRow('故障后有功电流恢复 i_d(0.35 s)', 'pu', LVRT_ID_END, id ? atT(id, 0.35, c.__t) : undefined, { abs: 1e-4 }),
          mkRow('非线性直流母线能量闭合 max|E_dc_res|', 'pu·s', 0.0, err, { abs: 1e-6, res: true })];
        var cons = [item('非线性直流电容能量守恒 max|½C(v²-1)-E_net|', isNum(err) ? expForm(err, 3) + ' pu·s' : 'PENDING', isNum(err) && err < 1e-6, '直流电容储能闭合', '< 1e-6 pu·s'),
          item('故障穿越稳态恢复收敛性', vd && iq ? 'v_dc=' + vd.final.toFixed(6) + ', i_q=' + iq.final.toFixed(6) : 'PENDING', vd && iq && Math.abs(vd.final - 1) < 1e-4 && Math.abs(iq.final) < 1e-4, '故障清除后恢复额定', '|v_dc − 1| < 1e-4, |i_q| < 1e-4')];
        return { rows: rows, cons: cons, parity: { xLabel: 'LVRT 关键电气量', yLabel: '标幺值 (pu)', xs: ['v_dc(max)', 'v_dc(0.35 s)', 'i_d(0.35 s)', 'i_q(min)'], refs: [LVRT_VDC_MAX, LVRT_VDC_END, LVRT_ID_END, LVRT_IQ_MIN], live: [rows[0].liveVal, rows[1].liveVal, rows[3].liveVal, rows[2].liveVal] } };
      } },
    'hybrid-buck-switching-dae': { title: '20 kHz PWM Buck 开关 DAE — 平均模型解析与文献对标', domain: '混合开关 DAE', ref: 'Erickson & Maksimović, Fundamentals of Power Electronics', citation: 'Erickson R.W., Maksimović D., Fundamentals of Power Electronics；D = 0.5 时 V_out ≈ D·V_in 的平均模型。', plot: '开关变换器特征量',
      evaluate: function (s, c) {
        var iL = c['buck.i_L'], vC = c['buck.v_C'], Ei = c['buck.E_in'], Ed = c['buck.E_diss'], ok = iL && vC && Ei && Ed, clos;
        if (ok) {
          var mx = Math.max(1e-12, maxOver(Ei.values.length, function (i) { return Math.abs(Ei.values[i]); }));
          clos = maxOver(Ei.values.length, function (i) { return Math.abs((0.5 * 0.0001 * iL.values[i] * iL.values[i] + 0.5 * 0.00047 * vC.values[i] * vC.values[i] - 0.113902) + Ed.values[i] - Ei.values[i]); }) / mx;
        }
        var rows = [mkRow('末态输出电容电压 v_C(2ms)', 'V', BUCK_REF[0], vC && vC.final, { rel: 0.25 }), mkRow('启动过冲峰值电压 v_C(max)', 'V', BUCK_REF[1], vC && vC.max, { rel: 0.25 }),
          mkRow('电感电流峰值 i_L(max)', 'A', BUCK_REF[2], iL && iL.max, { rel: 0.5 }), mkRow('电感电流谷值 i_L(min)', 'A', BUCK_REF[3], iL && iL.min, { rel: 0.5 }),
          mkRow('相对能量守恒闭合误差 ||E_res||∞/||E_in||∞', '1', 0.0, clos, { abs: 5e-3, res: true })];
        var vin = runParam('V_in');
        var cons = [item('80 次开关事件能量守恒相对残差', isNum(clos) ? expForm(clos, 3) : 'PENDING', isNum(clos) && clos < 5e-3, '输入能量 = 储能变化 + 耗散', '< 5e-3'),
          infoItem('PWM 开关频率与占空比配置', ok ? 'f_sw = 20 kHz · D = 0.5 · V_in = ' + (isNum(vin) ? vin : '—') + ' V' : 'PENDING', '时钟事件配置（文档设定，非判定）')];
        return { rows: rows, cons: cons, parity: { xLabel: '开关变换器特征量', yLabel: '电压 (V) / 电流 (A)', xs: ['v_C(end) [V]', 'v_C(max) [V]', 'i_L(max) [A]', 'i_L(min) [A]'], refs: BUCK_REF, live: rows.slice(0, 4).map(function (w) { return w.liveVal; }) } };
      } },
    'illcond-high-rx-feeder-steady': { title: 'IEEE 33 节点高 R/X 配电网 — Baran & Wu 文献潮流解对标', domain: '配电网潮流 (病态 NR)', ref: 'Baran & Wu, IEEE Trans. PWRD 1989', citation: 'Baran M.E., Wu F.F., Network reconfiguration in distribution systems for loss reduction and load balancing, IEEE Trans. Power Delivery 4(2), 1989。', plot: '代表节点电压幅值',
      evaluate: function (s, c, r) {
        var pl = s['grid.P_loss'], ql = s['grid.Q_loss'], ps = s['grid.P_slack'];
        var rows = [mkRow('系统总有功网损 P_loss (10 MVA 基)', 'kW', 202.677126, isNum(pl) ? 10000 * pl : undefined, { abs: 1e-4 }),
          mkRow('系统总无功网损 Q_loss (10 MVA 基)', 'kvar', 135.140971, isNum(ql) ? 10000 * ql : undefined, { abs: 1e-4 })];
        [[2, 'Bus 2 电压幅值 V2', 0.9970322597], [6, 'Bus 6 主干分叉节点 V6', 0.9496581774], [18, 'Bus 18 全网最低电压 V18', 0.9130904794], [25, 'Bus 25 分支电压 V25', 0.9693561125], [33, 'Bus 33 末端电压 V33', 0.9165898221]].forEach(function (b) {
          rows.push(mkRow(b[1], 'pu', b[2], s['grid.V' + b[0]], { abs: 1e-8 }));
        });
        var bal = isNum(ps) && isNum(pl) ? Math.abs(ps - pl - 0.3715) : undefined;
        var cons = [resItem('全耦合 Newton-Raphson 残差 ||F(x)||∞', r && r.solve_meta, 1e-11),
          item('有功功率守恒闭合 |P_slack - P_loss - P_load|', isNum(bal) ? expForm(bal, 3) + ' pu' : 'PENDING', isNum(bal) && bal < 1e-12, '功率平衡', '< 1e-12 pu')];
        var ids = [2, 6, 12, 18, 25, 30, 33];
        return { rows: rows, cons: cons, parity: { xLabel: '代表节点', yLabel: '节点电压幅值 V (pu)', xs: ids.map(function (i) { return 'Bus ' + i; }), refs: [0.9970322597, 0.9496581774, 0.9268848367, 0.9130904794, 0.9693561125, 0.9219500579, 0.9165898221], live: ids.map(function (i) { return s['grid.V' + i]; }) } };
      } }
  };
  function fmtVVVal(v, unit) {
    if (!isNum(v)) return '待求解';
    var t = v === 0 ? '0' : (Math.abs(v) < 1e-3 || Math.abs(v) >= 1e5) ? expForm(v, 6) : unit === 'pu' ? v.toFixed(10) : v.toFixed(6);
    return t + (unit && unit !== '1' ? ' ' + unit : '');
  }
  var lastVVRows = null, lastVVCons = null;
  function renderVVPanel() {
    var c = activeCase(), vv = c && VV_SPECS[c.id];
    if (!vv) {
      $('vv-title').textContent = '当前（自定义）模型未配置文献基准';
      $('vv-citation').textContent = '请选择左侧 12 个内置国际/行业标准算例之一，查看对应公开学术文献与开源黄金基准的实时对标。';
      $('vv-domain').textContent = '自定义模型'; $('vv-ref').textContent = '—'; $('vv-status').textContent = '无预设文献真值';
      $('vv-badge').className = 'vv-badge pending'; $('vv-badge').textContent = 'CUSTOM'; $('vv-counter').textContent = '0 / 0';
      $('vv-table').innerHTML = '<tbody><tr><td>当前模型未绑定内置文献基准</td></tr></tbody>';
      $('parity-plot').innerHTML = ''; $('conservation-grid').innerHTML = '';
      lastVVRows = null; lastVVCons = null; updateManifestUI();
      return;
    }
    $('vv-title').textContent = vv.title; $('vv-citation').textContent = vv.citation; $('vv-domain').textContent = vv.domain; $('vv-ref').textContent = vv.ref;
    $('parity-title').textContent = vv.plot;
    var reply = state.lastRun && state.lastRun.ok ? state.lastRun : null;
    var steady = steadyMap(reply), cols = seriesCols(reply);
    if (reply && reply.series) cols.__t = reply.series.t;
    var ev = vv.evaluate(steady, cols, reply), rows = ev.rows, n = rows.length;
    var passed = rows.filter(function (w) { return w.status === 'VERIFIED PASS'; }).length, pending = rows.filter(function (w) { return w.status === 'PENDING'; }).length;
    var b = $('vv-badge');
    if (pending === n) { b.className = 'vv-badge pending'; b.textContent = 'PENDING'; $('vv-counter').textContent = '0 / ' + n + ' PENDING'; $('vv-status').textContent = '尚未求解（点击右侧一键求解实时比对）'; }
    else if (passed === n) { b.className = 'vv-badge pass'; b.textContent = 'VERIFIED PASS'; $('vv-counter').textContent = n + ' / ' + n + ' VERIFIED PASS'; $('vv-status').textContent = '全部 ' + n + ' 项实时对标通过 (' + reply.duration_ms + ' ms)'; }
    else { b.className = 'vv-badge warn'; b.textContent = passed + '/' + n + ' PASS'; $('vv-counter').textContent = passed + ' / ' + n + ' PASS'; $('vv-status').textContent = '已完成实解比对 (' + (reply ? reply.duration_ms : 0) + ' ms)'; }
    $('vv-table').innerHTML = '<thead><tr><th>对标物理量</th><th>文献/开源真值 (Ref)</th><th>KIVO 本机实解 (Live)</th><th>绝对误差</th><th>相对误差 (%)</th><th>判定</th></tr></thead><tbody>' +
      rows.map(function (w) {
        var rel = w.relErrPct == null ? '—' : ((w.relErrPct > 0 && w.relErrPct < 1e-4) ? expForm(w.relErrPct, 2) : w.relErrPct.toFixed(4)) + '%';
        var cls = w.status === 'VERIFIED PASS' ? 'pass' : w.status === 'PENDING' ? 'pending' : 'check';
        return '<tr><td>' + escapeHtml(w.label) + '</td><td class="num">' + escapeHtml(fmtVVVal(w.refVal, w.unit)) + '</td><td class="num">' + escapeHtml(fmtVVVal(w.liveVal, w.unit)) +
          '</td><td class="num">' + (w.absErr == null ? '—' : expForm(w.absErr, 3)) + '</td><td class="num">' + rel + '</td><td><span class="verdict ' + cls + '">' + w.status + '</span></td></tr>';
      }).join('') + '</tbody>';
    drawParity(ev.parity);
    $('conservation-grid').innerHTML = ev.cons.map(function (it) {
      var cls = it.info ? ' info' : it.pass === true ? ' passed' : it.pass === false ? ' failed' : '';
      return '<div class="cons' + cls + '"' + (it.limit ? ' title="' + escapeHtml('判据: ' + it.limit) + '"' : '') + '><div class="small">' + escapeHtml(it.label) + '</div><div class="cv">' + escapeHtml(it.value) + '</div><div class="small">' + escapeHtml(it.note) + '</div></div>';
    }).join('');
    lastVVRows = rows; lastVVCons = ev.cons;
    updateManifestUI(); updateOpLiveKpi(reply);
  }
  function drawParity(p) {
    var W = 760, H = 240, L = 68, R = 24, T = 22, B = 42, pw = W - L - R, ph = H - T - B, n = p.xs.length;
    if (!n) { $('parity-plot').innerHTML = ''; return; }
    var all = p.refs.concat(p.live).filter(isNum), lo = Math.min.apply(null, all), hi = Math.max.apply(null, all);
    if (hi - lo < 1e-6) { var w = Math.max(Math.abs(lo) * 0.02, 0.01); lo -= w; hi += w; } else { var pad = (hi - lo) * 0.12; lo -= pad; hi += pad; }
    // The points sit at the centres of n equal slots of the plot width, so a
    // label under the first or the last point stays inside the plot.
    function X(i) { return L + pw * (i + 0.5) / n; }
    function Y(v) { return T + (hi - v) / (hi - lo) * ph; }
    var s = '<svg viewBox="0 0 760 240" preserveAspectRatio="xMidYMid meet">';
    for (var g = 0; g <= 4; g++) { var yy = T + ph * g / 4; s += '<line x1="' + L + '" y1="' + yy + '" x2="' + (W - R) + '" y2="' + yy + '" stroke="#E2E8F0" stroke-dasharray="3,3"/>' + svgText(L - 6, yy + 3.5, fmtNum(hi - (hi - lo) * g / 4), 'text-anchor="end" font-family="monospace" font-size="10" fill="#64748B"'); }
    for (var i = 0; i < n; i++) if (n <= 10 || i % 2 === 0) s += svgText(X(i), T + ph + 14, String(p.xs[i]), 'class="x-label" text-anchor="middle" font-size="10" fill="#64748B"');
    s += svgText(L + pw / 2, H - 6, p.xLabel, 'text-anchor="middle" font-size="11" fill="#475569"') + svgText(14, T + ph / 2, p.yLabel, 'text-anchor="middle" font-size="11" fill="#475569" transform="rotate(-90 14 ' + (T + ph / 2) + ')"');
    s += '<polyline class="ref-line" fill="none" stroke="#B48A3E" stroke-width="2.2" stroke-dasharray="6,4" points="' + p.refs.map(function (v, k) { return X(k).toFixed(1) + ',' + Y(v).toFixed(1); }).join(' ') + '"/>';
    p.refs.forEach(function (v, k) { var x = X(k), y = Y(v); s += '<path class="ref-pt" d="M' + x + ',' + (y - 5) + ' L' + (x + 5) + ',' + y + ' L' + x + ',' + (y + 5) + ' L' + (x - 5) + ',' + y + ' Z" fill="#fff" stroke="#B48A3E" stroke-width="1.5"/>'; });
    var live = [];
    p.live.forEach(function (v, k) { if (isNum(v)) live.push([X(k), Y(v)]); });
    if (live.length >= 2) s += '<polyline class="live-line" fill="none" stroke="#0F3D75" stroke-width="2.4" points="' + live.map(function (q) { return q[0].toFixed(1) + ',' + q[1].toFixed(1); }).join(' ') + '"/>';
    live.forEach(function (q) { s += '<circle class="live-pt" cx="' + q[0].toFixed(1) + '" cy="' + q[1].toFixed(1) + '" r="3.6" fill="#0F3D75" stroke="#fff"/>'; });
    if (!live.length) s += '<rect x="230" y="4" width="300" height="18" rx="9" fill="#F1F5F9" stroke="#CBD5E1"/>' + svgText(380, 16, '点击「一键求解并实证对标」叠加 KIVO 实解曲线', 'text-anchor="middle" font-size="10.5" fill="#475569"');
    $('parity-plot').innerHTML = s + '</svg>';
  }
  function short16(v) { return v ? v.slice(0, 16) + '…' : '—'; }
  function updateManifestUI() {
    var bin = state.lastBinSha256 || (state.info && state.info.kivo_bin_sha256) || '', input = state.lastInputSha256;
    $('mf-bin').textContent = short16(bin); $('mf-bin').title = bin || '未检测到 kivo 可执行文件';
    $('mf-input').textContent = short16(input); $('mf-input').title = input || '运行检查或求解后自动生成';
    var ts = state.lastTimestampUtc || (state.info && state.info.timestamp_utc);
    $('mf-time').textContent = 'UTC: ' + (ts || '—');
    $('mf-cmd').textContent = $('terminal-cmd').textContent;
    var c = activeCase(), cfg = c && OP_PARAM_CONFIGS[c.id];
    $('mf-rigor').textContent = cfg ? cfg.rigorType : 'Verification · 自定义模型';
    $('mf-tol').textContent = verdictTolerances();
    var worst = null;
    (lastVVRows || []).forEach(function (w) { if (isNum(w.absErr) && (!worst || w.absErr > worst.absErr)) worst = w; });
    $('mf-linf').textContent = worst ? 'L∞ = ' + expForm(worst.absErr, 3) + (worst.unit && worst.unit !== '1' ? ' ' + worst.unit : '') : 'PENDING';
  }
  // The criteria the panel's verdicts were judged by: those of the residual
  // and conservation checks, then those of the rows, each once.
  function verdictTolerances() {
    var seen = [];
    function add(t) { if (t && seen.indexOf(t) < 0) seen.push(t); }
    (lastVVCons || []).forEach(function (it) { add(it.limit); });
    (lastVVRows || []).forEach(function (w) { add(w.tolText); });
    return seen.length ? seen.join(' · ') : '—';
  }
  function copyDigest(full, label) {
    if (!full) { showToast('尚无可用的 ' + label); return; }
    copyText(full).then(function () { showToast('已复制完整 64 位 ' + label); }, function () { showToast(label + ': ' + full.slice(0, 16) + '…'); });
  }

  // ---- start ----
  function attach() {
    Array.prototype.forEach.call(document.querySelectorAll('.tab'), function (t) { t.addEventListener('click', function () { switchTab(t.getAttribute('data-tab')); }); });
    $('case-list').addEventListener('click', function (ev) { var b = ev.target.closest('.case'); if (b) selectCase(b.getAttribute('data-id'), true); });
    $('source').addEventListener('input', function () { updateLineNumbers(); });
    $('diag-warn').addEventListener('click', function () { $('diag-findings').hidden = !$('diag-findings').hidden; });
    $('source').addEventListener('scroll', function () { $('line-numbers').scrollTop = $('source').scrollTop; });
    $('select-mode').addEventListener('change', function () { state.mode = this.value; updateModeFields(); });
    $('btn-check').addEventListener('click', function () { runAction('check'); });
    $('btn-run').addEventListener('click', function () { runAction(state.mode); });
    $('btn-vv-run').addEventListener('click', function () { runAction(state.mode); });
    $('btn-empty-run').addEventListener('click', function () { runAction(state.mode, { switchToResults: true }); });
    $('btn-open-file').addEventListener('click', function () { $('file-input').click(); });
    $('file-input').addEventListener('change', function () {
      var f = this.files && this.files[0], input = this;
      if (!f) return;
      f.text().then(function (text) {
        state.filename = f.name; $('file-name').textContent = f.name; $('source').value = text; updateLineNumbers();
        showToast('已打开本地文件: ' + f.name); input.value = '';
        runAction('check');
      });
    });
    $('btn-save-file').addEventListener('click', function () {
      var name = state.filename || 'model.kivo';
      download(name, 'application/xml;charset=utf-8', $('source').value); showToast('已保存 ' + name);
    });
    $('btn-reset-case').addEventListener('click', function () { if (state.activeCaseId) { selectCase(state.activeCaseId, true); showToast('已重置当前算例源码'); } });
    $('btn-copy-cmd').addEventListener('click', function () {
      copyText($('terminal-cmd').textContent).then(function () { showToast('已复制复现命令到剪贴板'); }, function () { showToast('复现命令已就绪，可直接选中复制'); });
    });
    $('btn-export-report').addEventListener('click', exportA4Report);
    $('btn-op-resolve').addEventListener('click', handleOpResolve);
    $('btn-op-reset').addEventListener('click', handleOpReset);
    $('btn-op-sweep').addEventListener('click', handleOpSweep);
    $('btn-vv-print').addEventListener('click', function () { switchTab('vv'); window.print(); });
    $('btn-copy-bin').addEventListener('click', function () { copyDigest(state.lastBinSha256 || (state.info && state.info.kivo_bin_sha256) || '', 'kivo 内核 SHA-256'); });
    $('btn-copy-input').addEventListener('click', function () { copyDigest(state.lastInputSha256, '当前模型输入 SHA-256'); });
    $('var-search').addEventListener('input', function () { state.varSearchQuery = this.value; redrawTransient(); });
    $('chan-chips').addEventListener('click', function (ev) { var ch = ev.target.closest('.chip'); if (ch) toggleChannel(ch.getAttribute('data-name')); });
    $('btn-var-key').addEventListener('click', function () { state.selectedSeriesCols = state.defaultTransientCols.slice(); redrawTransient(); });
    $('btn-var-clear').addEventListener('click', function () { state.selectedSeriesCols = []; redrawTransient(); });
    $('table-filter').addEventListener('input', function () { if (state.lastRun && state.lastRun.series) redrawTransient(); else drawSteadyTable(); });
  }
  function init() {
    attach(); updateModeFields(); updateLineNumbers(); updateManifestUI(); renderVVPanel();
    Promise.all([fetch('/api/info').then(function (r) { return r.json(); }), fetch('/api/cases').then(function (r) { return r.json(); })]).then(function (res) {
      var info = res[0];
      state.info = info; state.cases = (res[1] && res[1].cases) || [];
      $('engine-dot').className = 'dot ' + (info.kivo_found ? 'ok' : 'err');
      $('engine-status').textContent = info.kivo_found ? 'KIVO 内核就绪' : '未检测到 KIVO 内核';
      $('engine-path').textContent = info.kivo_path || ''; $('engine-path').title = info.kivo_path || '';
      if (info.kivo_bin_sha256) state.lastBinSha256 = info.kivo_bin_sha256;
      if (info.timestamp_utc) state.lastTimestampUtc = info.timestamp_utc;
      updateManifestUI();
      $('chip-kernel').textContent = String(info.kivo_version || '').split('·')[0].trim() || 'KIVO v1.9.4';
      renderCaseList();
      if (state.cases.length) {
        var pick = state.cases.filter(function (c) { return c.id === 'hot-oil-70km'; })[0] || state.cases[0];
        selectCase(pick.id, true);
      }
    }).catch(function (e) { setDiagnostic('err', '初始化失败', String(e && e.message || e)); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
