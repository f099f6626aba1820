// The run report's page: the call table, the call flow of the whole network or of one call, and
// the voice plots, drawn from the data the page carries (element kv-data). The ladder draws only
// what is in view, so that thousands of messages and hundreds of lifelines stay quick.
(function () {
  'use strict';
  var D = JSON.parse(document.getElementById('kv-data').textContent);
  // Fields of a message: sent, arrived, from, to, via, kind, command, flags, label, text.
  // A stream's own row is tall enough for its labels: two directions, each with a second line of
  // measured figures where the run measured voice.
  var BAND_ROW = D.streams && D.streams.length ? 56 : 32;
  var SENT = 0, ARR = 1, FROM = 2, TO = 3, VIA = 4, KIND = 5, CMD = 6, FLAGS = 7, LABEL = 8,
    TEXT = 9;
  var NO_REPLY = 1, NO_REQUEST = 2;
  var KINDS = ['unk', 'req', 'rep'];
  var TIME_COL = 100, HEAD_H = 40, MSG_ROW = 26, BIN_ROW = 16, TOP = 8;
  // The SVG namespace, read from the page's own drawing (the page names no address).
  var SVGNS = document.getElementById('ladder-view').namespaceURI;

  var state = {
    call: -1, layout: 'compact', pps: null, node: -1, cmd: -1, from: null, to: null,
    open: {}, sel: -1, sortKey: 'n', sortDir: 1, outcome: ''
  };

  function $(id) { return document.getElementById(id); }
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    if (attrs) for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function esc(s) {
    return String(s).replace(/[&<>"]/g, function (c) {
      return c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;';
    });
  }
  function fmt(v, d) { return v === null || v === undefined ? '' : v.toFixed(d === undefined ? 3 : d); }
  function name(i) { return i >= 0 && i < D.nodes.length ? D.nodes[i][0] : '?'; }
  function f1(v) { return Math.round(v * 10) / 10; }

  // ---- voice streams: runs of bins in which a pair of gateways exchanged voice ----
  var segments = [];
  D.bands.forEach(function (b, bi) {
    var ab = b[2], ba = b[3], k = 0, n = ab.length;
    while (k < n) {
      if (ab[k] + ba[k] === 0) { k++; continue; }
      var k0 = k, sab = 0, sba = 0, cab = [], cba = [];
      while (k < n && ab[k] + ba[k] > 0) { sab += ab[k]; sba += ba[k]; cab.push(ab[k]); cba.push(ba[k]); k++; }
      var seg = { id: segments.length, band: bi, a: b[0], b: b[1], k0: k0, k1: k - 1, ab: sab, ba: sba,
        rab: steadyRate(cab), rba: steadyRate(cba) };
      // A partial first or last bin says when within it the voice began or stopped.
      var rate = Math.max(seg.rab, seg.rba), first = ab[k0] + ba[k0], last = ab[k - 1] + ba[k - 1];
      var per = (seg.rab > 0 ? 1 : 0) + (seg.rba > 0 ? 1 : 0);
      seg.start = k0 * D.bin;
      seg.stop = Math.min(k * D.bin, D.end);
      if (rate > 0 && per > 0) {
        seg.start = Math.max(seg.start, (k0 + 1) * D.bin - first / per / rate);
        if (k - 1 > k0) seg.stop = Math.min(seg.stop, (k - 1) * D.bin + last / per / rate);
      }
      segments.push(seg);
    }
  });
  // Packets per second of a steady stream: the median bin, leaving out the partial first and last.
  function steadyRate(counts) {
    var inner = counts.length > 2 ? counts.slice(1, -1) : counts.slice();
    inner.sort(function (x, y) { return x - y; });
    return inner.length ? inner[inner.length >> 1] / D.bin : 0;
  }
  function segStart(s) { return s.start; }
  function segEnd(s) { return s.stop; }
  function streamText(from, to, packets, rate, q) {
    var t = name(from) + ' \u2192 ' + name(to) + ': ' + packets + ' packets';
    if (rate > 0) t += ', ' + f1(rate) + '/s';
    if (q) {
      if (q.loss !== undefined && q.loss !== null) t += ', loss ' + f1(q.loss) + ' %';
      if (q.jitter !== undefined && q.jitter !== null) t += ', jitter ' + f1(q.jitter) + ' ms';
    }
    return t;
  }
  // The measured figures of the streams from one gateway to another within a time span: loss
  // over all of them, the jitter of the last; null where the run measured none.
  function quality(from, to, t0, t1) {
    var sent = 0, received = 0, last = null;
    (D.streams || []).forEach(function (st) {
      if (st.from !== from || st.to !== to) return;
      var end = st.end === null ? st.start : st.end;  // null: nothing arrived
      if (t0 !== undefined && (end < t0 - D.bin || st.start > t1 + D.bin)) return;
      sent += st.sent; received += st.received;
      if (!last || st.start > last.start) last = st;
    });
    if (!last) return null;
    return { loss: sent > 0 ? 100 * (sent - received) / sent : null, jitter: last.jitter };
  }

  // ---- the call table ----
  var outcomeOrder = ['connected', 'not answered', 'abandoned', 'busy', 'broken', 'ended the run'];
  var columns = [
    { key: 'n', title: '#', num: true, get: function (c, i) { return i + 1; } },
    { key: 'ctx', title: 'context', get: function (c) { return c.ctx; } },
    { key: 'caller', title: 'caller', get: function (c) { return name(c.caller); } },
    { key: 'callee', title: 'callee', get: function (c) { return c.callee >= 0 ? name(c.callee) : c.dialled; } },
    { key: 'outcome', title: 'outcome', get: function (c) { return c.outcome; },
      cell: function (c, td) {
        td.className = 'o-' + c.outcome.replace(/ /g, '-');
        td.textContent = c.outcome;
        if (c.outcome === 'busy' || c.outcome === 'ended the run') {
          td.appendChild(el('span', { 'class': 'note' }, endNote()));
        } else if (c.outcome === 'connected') {
          td.appendChild(el('span', { 'class': 'note' }, 'hung up at ' + fmt(c.ended) + ' s'));
        } else if (c.outcome === 'broken' && c.detail) {
          td.appendChild(el('span', { 'class': 'note' }, 'no reply to ' + c.detail));
        }
      } },
    { key: 'dial', title: 'dialled at (s)', num: true, tip: 'when the caller reported the dialled address', get: function (c) { return c.dial; }, f: 3 },
    { key: 'pdd', title: 'post-dial delay (s)', num: true, tip: 'dialling reported \u2192 ring-back applied to the caller', get: function (c) { return c.pdd; }, f: 4 },
    { key: 'setup', title: 'setup delay (s)', num: true, tip: 'answer reported \u2192 voice both ways (SendReceive on both sides)', get: function (c) { return c.setup; }, f: 4 },
    { key: 'talk', title: 'talk time (s)', num: true, tip: 'voice both ways \u2192 hang-up, or the end of the run', get: function (c) { return c.talk; }, f: 3 },
    { key: 'by', title: 'hung up by', get: function (c) { return c.by >= 0 ? name(c.by) : ''; } }
  ];
  // Quality figures where the run measured them: each an optional column.
  (D.callColumns || []).forEach(function (q, qi) {
    columns.push({ key: 'q' + qi, title: q.title, num: !q.text, tip: q.tip || '',
      get: function (c) { return c.q ? c.q[qi] : null; }, f: q.decimals === undefined ? 2 : q.decimals });
  });
  columns.push({ key: 'msgs', title: 'messages', num: true, get: function (c) { return c.m.length; } });

  function endNote() {
    if (D.endLines.length) return D.endLines[D.endLines.length - 1];
    return 'the run ended at t=' + fmt(D.end, 6);
  }

  function drawCalls() {
    var box = $('calls');
    if (!D.calls.length) { box.textContent = 'No call was dialled.'; return; }
    var order = D.calls.map(function (c, i) { return i; });
    if (state.outcome) order = order.filter(function (i) { return D.calls[i].outcome === state.outcome; });
    var col = columns.filter(function (c) { return c.key === state.sortKey; })[0] || columns[0];
    order.sort(function (x, y) {
      var a = col.get(D.calls[x], x), b = col.get(D.calls[y], y);
      if (col.key === 'outcome') { a = outcomeOrder.indexOf(a); b = outcomeOrder.indexOf(b); }
      var na = a === null || a === undefined || a === '', nb = b === null || b === undefined || b === '';
      if (na || nb) return na === nb ? x - y : na ? 1 : -1;
      var r = a < b ? -1 : a > b ? 1 : 0;
      return r * state.sortDir || x - y;
    });
    var table = el('table', { 'class': 'calls', id: 'calls-table' });
    var tr = el('tr');
    columns.forEach(function (c) {
      var th = el('th', { 'data-key': c.key, 'class': c.num ? 'num' : '' }, c.title);
      if (c.tip) th.title = c.tip;
      if (c.key === state.sortKey) th.setAttribute('data-dir', String(state.sortDir));
      tr.appendChild(th);
    });
    table.appendChild(el('thead')).appendChild(tr);
    var body = el('tbody');
    order.forEach(function (i) {
      var c = D.calls[i], row = el('tr', { 'data-call': String(i) });
      if (i === state.call) row.className = 'sel';
      columns.forEach(function (col) {
        var td = el('td');
        if (col.cell) col.cell(c, td);
        else {
          var v = col.get(c, i);
          td.textContent = typeof v === 'number' && col.f !== undefined ? fmt(v, col.f) : v === null || v === undefined ? '' : v;
          if (col.num) td.className = 'num';
        }
        row.appendChild(td);
      });
      body.appendChild(row);
    });
    table.appendChild(body);
    var wrap = el('div', { 'class': 'calls-wrap' });
    wrap.appendChild(table);
    box.textContent = '';
    box.appendChild(wrap);
    $('calls-count').textContent = order.length + ' of ' + D.calls.length + ' calls';
  }

  function setupCalls() {
    var sel = $('outcome-filter');
    outcomeOrder.forEach(function (o) {
      var n = D.calls.filter(function (c) { return c.outcome === o; }).length;
      if (n) sel.appendChild(el('option', { value: o }, o + ' (' + n + ')'));
    });
    sel.addEventListener('change', function () { state.outcome = sel.value; drawCalls(); });
    drawCalls();
    if (performance.mark) performance.mark('kv-calls-drawn');
    $('calls').addEventListener('click', function (e) {
      var th = e.target.closest('th');
      if (th) {
        var key = th.getAttribute('data-key');
        state.sortDir = state.sortKey === key ? -state.sortDir : 1;
        state.sortKey = key;
        drawCalls();
        return;
      }
      var row = e.target.closest('tr[data-call]');
      if (row) showCall(Number(row.getAttribute('data-call')));
    });
  }

  // ---- the view: which messages, lifelines and streams are drawn ----
  var view = null;

  function buildView() {
    var c = state.call >= 0 ? D.calls[state.call] : null;
    var idx = c ? c.m : null;
    var shown = [], i, m, n = idx ? idx.length : D.msgs.length;
    for (var j = 0; j < n; j++) {
      i = idx ? idx[j] : j;
      m = D.msgs[i];
      if (state.node >= 0 && m[FROM] !== state.node && m[TO] !== state.node && m[VIA] !== state.node) continue;
      if (state.cmd >= 0 && m[CMD] !== state.cmd) continue;
      if (state.from !== null && m[SENT] < state.from) continue;
      if (state.to !== null && m[SENT] > state.to) continue;
      shown.push(i);
    }
    var parties = c ? [c.caller, c.callee] : null;
    var segs = segments.filter(function (s) {
      if (parties && !(parties.indexOf(s.a) >= 0 && parties.indexOf(s.b) >= 0)) return false;
      if (state.node >= 0 && s.a !== state.node && s.b !== state.node) return false;
      if (state.from !== null && segEnd(s) < state.from) return false;
      if (state.to !== null && segStart(s) > state.to) return false;
      return state.cmd < 0;
    });
    // Lifelines: every node a drawn message or stream touches (a call's parties always), in the
    // report's order: controllers, the hub when drawn, gateways.
    var used = {};
    shown.forEach(function (i) {
      var m = D.msgs[i];
      if (m[FROM] >= 0) used[m[FROM]] = 1;
      used[m[TO]] = 1;
      if (m[VIA] >= 0 && D.hubDrawn) used[m[VIA]] = 1;
    });
    segs.forEach(function (s) { used[s.a] = 1; used[s.b] = 1; });
    if (parties) parties.forEach(function (p) { if (p >= 0) used[p] = 1; });
    var lanes = D.lanes.filter(function (l) { return used[l]; });
    var lane = {};
    lanes.forEach(function (l, k) { lane[l] = k; });
    // Lifelines spread over the width of the view where they fit, 150 to 240 px apart.
    var room = ($('ladder').clientWidth || 900) - TIME_COL - 20;
    var spacing = Math.max(150, Math.min(240, Math.floor(room / Math.max(lanes.length, 1))));
    view = { shown: shown, segs: segs, lanes: lanes, lane: lane, spacing: spacing,
      width: TIME_COL + spacing * Math.max(lanes.length, 1) + 20 };
    layout();
  }

  function laneX(node) {
    var k = view.lane[node];
    return k === undefined ? TIME_COL - 6 : TIME_COL + view.spacing * (k + 0.5);
  }

  // Rows of the compact layout (one per message, one per stream or per bin of an opened stream)
  // or positions of the time-proportional one.
  function layout() {
    var rows = [];
    view.shown.forEach(function (i) { rows.push({ t: D.msgs[i][SENT], type: 1, i: i }); });
    view.segs.forEach(function (s) {
      if (state.open[s.id]) {
        for (var k = s.k0; k <= s.k1; k++) rows.push({ t: k * D.bin, type: 0, s: s, k: k });
      } else rows.push({ t: segStart(s), type: 0, s: s, k: -1 });
    });
    rows.sort(function (a, b) {
      return a.t - b.t || a.type - b.type || (a.type === 1 ? D.msgs[a.i][ARR] - D.msgs[b.i][ARR] || a.i - b.i : a.s.id - b.s.id || a.k - b.k);
    });
    var y = HEAD_H + TOP, t0 = rows.length ? rows[0].t : 0, t1 = t0;
    rows.forEach(function (r) { t1 = Math.max(t1, r.t); if (r.type === 0) t1 = Math.max(t1, segEnd(r.s)); });
    view.t0 = t0;
    if (state.layout === 'time') {
      if (!state.pps) {
        var span = Math.max(t1 - t0, 1e-3);
        state.pps = Math.min(20000, Math.max(4, rows.length * MSG_ROW / span));
      }
      rows.forEach(function (r) {
        r.y = HEAD_H + TOP + (r.t - t0) * state.pps;
        r.h = r.type === 1 ? Math.max(MSG_ROW, (D.msgs[r.i][ARR] - r.t) * state.pps + 14) : BIN_ROW;
      });
      view.height = HEAD_H + TOP * 2 + (t1 - t0) * state.pps + MSG_ROW;
    } else {
      rows.forEach(function (r) {
        r.y = y;
        r.h = r.type === 1 ? MSG_ROW : r.k < 0 ? BAND_ROW : BIN_ROW;
        y += r.h;
      });
      view.height = y + TOP;
    }
    view.rows = rows;
    // Where each stream is drawn: from the row of its start to the row of its end.
    view.segs.forEach(function (s) { s.y0 = yAt(segStart(s)); s.y1 = Math.max(yAt(segEnd(s)), s.y0 + BAND_ROW); });
    view.segs.forEach(function (s) {
      for (var j = 0; j < rows.length; j++) if (rows[j].type === 0 && rows[j].s === s) { s.y0 = rows[j].y; break; }
      s.y1 = Math.max(s.y1, s.y0 + BAND_ROW);
    });
    // The frame is no taller than the drawing (a scroll bar's height to spare).
    $('ladder').style.height = Math.max(200, Math.min(view.height + 20, window.innerHeight * 0.72)) + 'px';
    var sizer = $('ladder-sizer');
    sizer.style.width = view.width + 'px';
    sizer.style.height = Math.max(0, view.height - viewport().h) + 'px';
    draw();
  }

  // The top of the first row at or after time t.
  function yAt(t) {
    if (state.layout === 'time') return HEAD_H + TOP + (t - view.t0) * state.pps;
    var rows = view.rows, lo = 0, hi = rows.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (rows[mid].t < t) lo = mid + 1; else hi = mid; }
    return lo < rows.length ? rows[lo].y : view.height - TOP;
  }

  function viewport() {
    var box = $('ladder');
    return { x: box.scrollLeft, y: box.scrollTop, w: box.clientWidth, h: box.clientHeight };
  }

  var drawQueued = false, labelsDrawn = [];
  function queueDraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(function () { drawQueued = false; draw(); });
  }

  function svg(tag, attrs, text) {
    var e = document.createElementNS(SVGNS, tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function draw() {
    var vp = viewport(), canvas = $('ladder-view');
    canvas.setAttribute('width', vp.w);
    canvas.setAttribute('height', vp.h);
    var world = svg('g', { transform: 'translate(' + (-vp.x) + ',' + (-vp.y) + ')' });
    var top = vp.y + HEAD_H, bottom = vp.y + vp.h, left = vp.x + TIME_COL, right = vp.x + vp.w;
    // Lifelines over the visible height.
    view.lanes.forEach(function (l) {
      var x = laneX(l);
      if (x < left - 2 || x > right + 2) return;
      world.appendChild(svg('line', { 'class': 'lifeline' + (D.nodes[l][2] === 'h' ? ' relay' : ''),
        'data-node': l, x1: x, x2: x, y1: Math.max(top, HEAD_H), y2: Math.min(bottom, view.height) }));
    });
    // Streams.
    view.segs.forEach(function (s) { if (s.y1 >= top && s.y0 <= bottom) world.appendChild(drawStream(s, vp)); });
    // Rows in view: a binary search for the first, then until the bottom.
    var rows = view.rows, lo = 0, hi = rows.length, reach = state.layout === 'time' ? 400 : 0;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (rows[mid].y + rows[mid].h + reach < top) lo = mid + 1; else hi = mid; }
    var times = [], drawn = 0;
    labelsDrawn = [];
    for (var j = lo; j < rows.length && rows[j].y <= bottom; j++) {
      var r = rows[j];
      if (r.y + r.h < top) continue;
      if (r.type === 1) {
        world.appendChild(drawMessage(r, vp));
        drawn++;
        if (state.layout !== 'time') times.push([r.y + 16, fmt(r.t, 6), 't']);
      } else if (state.layout !== 'time') times.push([r.y + 13, fmt(r.t, 3), 'tb']);
    }
    if (state.layout === 'time') {
      var step = niceStep(60 / state.pps);
      for (var t = Math.ceil((view.t0 + (top - HEAD_H - TOP) / state.pps) / step) * step; ; t += step) {
        var yy = yAt(t);
        if (yy > bottom) break;
        times.push([yy + 4, fmt(t, step < 0.01 ? 4 : step < 1 ? 2 : 1), 't']);
        world.appendChild(svg('line', { 'class': 'grid', x1: left, x2: Math.min(right, view.width), y1: yy, y2: yy }));
      }
    }
    canvas.textContent = '';
    canvas.appendChild(defs());
    canvas.appendChild(world);
    // The time column, fixed at the left.
    var tc = svg('g', { 'class': 'timecol' });
    tc.appendChild(svg('rect', { 'class': 'timebg', x: 0, y: 0, width: TIME_COL - 4, height: vp.h }));
    times.forEach(function (tt) {
      tc.appendChild(svg('text', { 'class': tt[2], x: 6, y: tt[0] - vp.y }, tt[1]));
    });
    canvas.appendChild(tc);
    // The lifeline heads, fixed at the top.
    var heads = svg('g', { 'class': 'heads', id: 'heads' });
    heads.appendChild(svg('rect', { 'class': 'headbg', x: 0, y: 0, width: vp.w, height: HEAD_H }));
    view.lanes.forEach(function (l) {
      var x = laneX(l) - vp.x;
      if (x < TIME_COL - view.spacing / 2 || x > vp.w + view.spacing / 2) return;
      var g = svg('g', { 'class': 'lane-head', 'data-node': l });
      g.appendChild(svg('text', { 'class': 'head', x: x, y: 16, 'text-anchor': 'middle' }, name(l)));
      g.appendChild(svg('text', { 'class': 'addr', x: x, y: 31, 'text-anchor': 'middle' }, D.nodes[l][1] || roleName(D.nodes[l][2])));
      heads.appendChild(g);
    });
    // The corner above the time column covers heads scrolled to the left.
    heads.appendChild(svg('rect', { 'class': 'headbg', x: 0, y: 0, width: TIME_COL - 4, height: HEAD_H }));
    heads.appendChild(svg('text', { 'class': 't', x: 6, y: 24 }, 'time (s)'));
    canvas.appendChild(heads);
    var st = $('diagram-status');
    st.setAttribute('data-lifelines', view.lanes.length);
    st.setAttribute('data-messages', view.shown.length);
    st.setAttribute('data-drawn', drawn);
    st.setAttribute('data-errors', window.kvErrors.length);
    st.textContent = (state.call >= 0 ? 'Call ' + (state.call + 1) + ': ' : 'Whole network: ') +
      count(view.shown.length, 'message') + ', ' + count(view.segs.length, 'voice stream') + ', ' + count(view.lanes.length, 'lifeline') +
      (D.notDrawn ? '; ' + D.notDrawn + ' later messages of the run are not kept' : '');
  }

  function count(n, what) { return n + ' ' + what + (n === 1 ? '' : 's'); }
  function roleName(r) { return r === 'h' ? 'hub' : r === 'c' ? 'controller' : r === 'g' ? 'gateway' : ''; }

  function niceStep(min) {
    var p = Math.pow(10, Math.floor(Math.log(min) / Math.LN10));
    var m = [1, 2, 5, 10];
    for (var i = 0; i < m.length; i++) if (m[i] * p >= min) return m[i] * p;
    return 10 * p;
  }

  function defs() {
    var d = svg('defs', {});
    [['hq', '#1f5fa8'], ['hp', '#3a7d44'], ['hu', '#777'], ['hb', '#c62828']].forEach(function (a) {
      var mk = svg('marker', { id: a[0], viewBox: '0 0 8 8', refX: 8, refY: 4, markerWidth: 7, markerHeight: 7, orient: 'auto' });
      mk.appendChild(svg('path', { d: 'M0,0L8,4L0,8z', fill: a[1] }));
      d.appendChild(mk);
    });
    return d;
  }

  function drawMessage(r, vp) {
    var m = D.msgs[r.i], bad = m[FLAGS] & (NO_REPLY | NO_REQUEST);
    var cls = bad ? 'bad' : KINDS[m[KIND]];
    var g = svg('g', { 'class': 'msg ' + cls + (r.i === state.sel ? ' sel' : ''), 'data-i': r.i });
    var title = svg('title', {}, m[LABEL] + ': ' + name(m[FROM]) + ' \u2192 ' + name(m[TO]) + ', sent ' + fmt(m[SENT], 6) + ' s');
    g.appendChild(title);
    var x1 = laneX(m[FROM]), x2 = laneX(m[TO]), y = r.y;
    var y1 = y + 13, y2 = state.layout === 'time' ? Math.max(y + 19, HEAD_H + TOP + (m[ARR] - view.t0) * state.pps) : y + 20;
    var xs = x1, ys = y1;
    if (m[VIA] >= 0 && D.hubDrawn && view.lane[m[VIA]] !== undefined) {
      // Through the hub: the first leg to the relay, the arrow from it.
      var xh = laneX(m[VIA]), yh = (y1 + y2) / 2;
      g.appendChild(svg('line', { 'class': 'hop', x1: x1, y1: y1, x2: xh, y2: yh }));
      g.appendChild(svg('line', { 'class': 'hit', x1: x1, y1: y1, x2: xh, y2: yh }));
      xs = xh; ys = yh;
    }
    var end = x2 + (x2 >= xs ? -1 : 1);
    g.appendChild(svg('line', { 'class': 'arrow', x1: xs, y1: ys, x2: end, y2: y2,
      'marker-end': 'url(#' + (bad ? 'hb' : ['hu', 'hq', 'hp'][m[KIND]]) + ')' }));
    g.appendChild(svg('line', { 'class': 'hit', x1: xs, y1: ys, x2: end, y2: y2 }));
    // The label over the visible part of the arrow.
    var lo = Math.min(x1, x2), hi = Math.max(x1, x2);
    var vl = Math.max(lo, vp.x + TIME_COL + 8), vr = Math.min(hi, vp.x + vp.w - 8);
    var label = m[LABEL] + (m[FLAGS] & NO_REPLY ? ' (no reply)' : m[FLAGS] & NO_REQUEST ? ' (no request)' : '');
    if (hi - lo > 2.5 * view.spacing) label += '  ' + name(m[FROM]) + ' \u2192 ' + name(m[TO]);
    var xm = vr > vl ? (vl + vr) / 2 : (lo + hi) / 2;
    // In the time-proportional layout messages close in time overlap: a label that would cover
    // one already drawn is left out (the arrow's tooltip and the message pane still have it).
    var half = label.length * 2.9;
    var box = [xm - half, xm + half, y];
    if (state.layout === 'time') {
      for (var k = labelsDrawn.length - 1; k >= 0 && k >= labelsDrawn.length - 40; k--) {
        var o = labelsDrawn[k];
        if (Math.abs(o[2] - y) < 14 && o[0] < box[1] && box[0] < o[1]) return g;
      }
    }
    labelsDrawn.push(box);
    g.appendChild(svg('text', { x: xm, y: y + 10, 'text-anchor': 'middle' }, label));
    return g;
  }

  function drawStream(s, vp) {
    var xa = laneX(s.a), xb = laneX(s.b), lo = Math.min(xa, xb) + 6, hi = Math.max(xa, xb) - 6;
    var open = !!state.open[s.id];
    var g = svg('g', { 'class': 'band' + (open ? ' open' : ''), 'data-seg': s.id });
    if (hi <= lo) return g;
    var aLeft = xa <= xb, mid = (lo + hi) / 2;
    // Left half: the stream from the left lane to the right one; right half: the other way.
    var dirs = [[aLeft ? s.a : s.b, aLeft ? s.b : s.a, aLeft ? s.ab : s.ba, aLeft ? s.rab : s.rba, lo, mid - 2],
      [aLeft ? s.b : s.a, aLeft ? s.a : s.b, aLeft ? s.ba : s.ab, aLeft ? s.rba : s.rab, mid + 2, hi]];
    var dur = segEnd(s) - segStart(s);
    // The labels follow the view down a long band.
    var ty = Math.max(s.y0 + 13, vp.y + HEAD_H + 13);
    if (ty > s.y1 - 18) ty = s.y0 + 13;
    var line = 0;
    dirs.forEach(function (d) {
      if (d[2] === 0) return;
      var rect = svg('rect', { x: d[4], y: s.y0 + 1, width: d[5] - d[4], height: s.y1 - s.y0 - 2 });
      var text = streamText(d[0], d[1], d[2], d[3], quality(d[0], d[1], segStart(s), segEnd(s))) + ', ' + fmt(segStart(s), 3) + ' to ' + fmt(segEnd(s), 3) + ' s (' + f1(dur) + ' s)';
      rect.appendChild(svg('title', {}, text + (open ? '' : '; click for the packets per ' + D.bin + ' s')));
      g.appendChild(rect);
      if (open) return;
      // The stream's figures on one or two lines where they fit, else its direction and rate.
      var parts = streamLabel(d, dur, s), room = hi - lo;
      if (parts[0].length * 5.4 > room) parts = [(laneX(d[0]) < laneX(d[1]) ? '\u2192 ' : '\u2190 ') + f1(d[3]) + '/s'];
      else if (parts.length > 1 && (parts[0] + ', ' + parts[1]).length * 5.4 <= room) parts = [parts[0] + ', ' + parts[1]];
      parts.forEach(function (p) {
        if (p.length * 5.4 <= room) g.appendChild(svg('text', { x: mid, y: ty + 12 * line++, 'text-anchor': 'middle' }, p));
      });
    });
    if (open) {
      // One row per bin: the packets each way.
      view.rows.forEach(function (r) {
        if (r.type !== 0 || r.s !== s || r.y + r.h < vp.y || r.y > vp.y + vp.h) return;
        var b = D.bands[s.band];
        var lr = aLeft ? b[2][r.k] : b[3][r.k], rl = aLeft ? b[3][r.k] : b[2][r.k];
        g.appendChild(svg('text', { 'class': 'bin', x: (lo + mid) / 2, y: r.y + 12, 'text-anchor': 'middle' }, '\u2192 ' + lr));
        g.appendChild(svg('text', { 'class': 'bin', x: (mid + hi) / 2, y: r.y + 12, 'text-anchor': 'middle' }, '\u2190 ' + rl));
      });
    }
    return g;
  }
  // A band's label: "gw-1 → gw-2: 2214 pkts, 50/s, 44.3 s" and, where measured, "loss 0 %,
  // jitter 0.1 ms".
  function streamLabel(d, dur, s) {
    var q = quality(d[0], d[1], segStart(s), segEnd(s));
    var parts = [name(d[0]) + ' \u2192 ' + name(d[1]) + ': ' + d[2] + ' pkts, ' + f1(d[3]) + '/s, ' + f1(dur) + ' s'];
    if (q) {
      var more = [];
      if (q.loss !== undefined && q.loss !== null) more.push('loss ' + f1(q.loss) + ' %');
      if (q.jitter !== undefined && q.jitter !== null) more.push('jitter ' + f1(q.jitter) + ' ms');
      if (more.length) parts.push(more.join(', '));
    }
    return parts;
  }

  // ---- the message pane ----
  function indent(text) {
    var depth = 0, out = [];
    text.split('\n').forEach(function (line) {
      var lead = 0;
      while (lead < line.length && line[lead] === '}') lead++;
      var d = Math.max(0, depth - lead);
      out.push('  '.repeat(d) + line);
      for (var i = 0; i < line.length; i++) { if (line[i] === '{') depth++; else if (line[i] === '}') depth = Math.max(0, depth - 1); }
    });
    return out.join('\n');
  }
  function select(i) {
    state.sel = i;
    var m = D.msgs[i], pane = $('msgpane');
    pane.textContent = '';
    var meta = el('div', { 'class': 'meta' });
    var route = name(m[FROM]) + ' \u2192 ' + name(m[TO]) + (m[VIA] >= 0 ? ' via ' + name(m[VIA]) : '');
    meta.appendChild(el('div', {}, route));
    meta.appendChild(el('div', {}, 'sent ' + fmt(m[SENT], 6) + ' s, arrived ' + fmt(m[ARR], 6) + ' s (' + f1((m[ARR] - m[SENT]) * 1000) + ' ms later)'));
    var note = m[FLAGS] & NO_REPLY ? 'no reply to this request was delivered' : m[FLAGS] & NO_REQUEST ? 'no request with this transaction was delivered' : '';
    if (note) meta.appendChild(el('div', { style: 'color:#c62828' }, note));
    pane.appendChild(meta);
    pane.appendChild(document.createTextNode(indent(m[TEXT])));
    var old = document.querySelectorAll('#ladder g.msg.sel');
    for (var k = 0; k < old.length; k++) old[k].classList.remove('sel');
    var now = document.querySelector('#ladder g.msg[data-i="' + i + '"]');
    if (now) now.classList.add('sel');
  }

  // ---- plots ----
  function series(node, stat) {
    for (var i = 0; i < D.series.length; i++) if (D.series[i][0] === node && D.series[i][1] === stat) return D.series[i][2];
    return null;
  }
  // Packets per second from a running count kept as its last value per bin (null: no write).
  function rates(last) {
    var out = [], prev = 0;
    for (var k = 0; k < last.length; k++) {
      var v = last[k];
      if (v === null) { out.push(0); continue; }
      out.push((v >= prev ? v - prev : v) / D.bin);
      prev = v;
    }
    return out;
  }
  function addInto(sum, r) { for (var k = 0; k < r.length; k++) sum[k] = (sum[k] || 0) + r[k]; }

  function plot(title, lines, unit) {
    var W = 420, H = 150, L = 48, R = 10, T = 10, B = 30;
    var fig = el('figure', { 'class': 'plot' });
    var cap = el('figcaption', {}, title);
    var key = el('span', { 'class': 'key' });
    lines.forEach(function (l) {
      key.appendChild(el('span', { 'class': 'k-' + l.cls }));
      key.appendChild(document.createTextNode(l.name));
    });
    cap.appendChild(key);
    fig.appendChild(cap);
    var max = 0;
    lines.forEach(function (l) { l.values.forEach(function (v) { if (v !== null && v > max) max = v; }); });
    max = max > 0 ? niceStep(max / 4) * 4 : 1;
    var span = D.end > 0 ? D.end : 1;
    function px(t) { return L + (W - L - R) * Math.min(1, Math.max(0, t / span)); }
    function py(v) { return T + (H - T - B) * (1 - Math.min(1, Math.max(0, v / max))); }
    var s = svg('svg', { width: W, height: H });
    for (var q = 0; q <= 4; q++) {
      var v = max * q / 4, yy = py(v);
      s.appendChild(svg('line', { 'class': 'grid', x1: L, x2: W - R, y1: yy, y2: yy }));
      s.appendChild(svg('text', { 'class': 'ax', x: L - 4, y: yy + 3, 'text-anchor': 'end' }, String(f1(v))));
    }
    var tstep = niceStep(span / 6);
    for (var t = 0; t <= span + 1e-9; t += tstep) {
      s.appendChild(svg('text', { 'class': 'ax', x: px(t), y: H - B + 12, 'text-anchor': 'middle' }, String(f1(t))));
    }
    s.appendChild(svg('path', { 'class': 'axis', d: 'M' + L + ',' + T + 'V' + (H - B) + 'H' + (W - R) }));
    s.appendChild(svg('text', { 'class': 'ax', x: (L + W - R) / 2, y: H - 4, 'text-anchor': 'middle' }, 'time (s)'));
    s.appendChild(svg('text', { 'class': 'ax', x: 10, y: (T + H - B) / 2, transform: 'rotate(-90 10 ' + (T + H - B) / 2 + ')', 'text-anchor': 'middle' }, unit));
    lines.forEach(function (l) {
      var d = '', pen = false;
      for (var k = 0; k < l.values.length; k++) {
        var val = l.values[k];
        if (val === null) { pen = false; continue; }
        d += (pen ? 'L' : 'M') + px((k + 0.5) * D.bin).toFixed(1) + ',' + py(val).toFixed(1);
        pen = true;
      }
      if (!d) return;
      var p = svg('path', { 'class': l.cls, d: d });
      p.appendChild(svg('title', {}, l.name));
      s.appendChild(p);
    });
    fig.appendChild(s);
    return fig;
  }

  function drawPlots() {
    var box = $('plots');
    box.textContent = '';
    var c = state.call >= 0 ? D.calls[state.call] : null;
    var gws = c ? [c.caller, c.callee].filter(function (g) { return g >= 0; })
      : D.lanes.filter(function (l) { return D.nodes[l][2] === 'g'; });
    var figs = [];
    if (c) {
      gws.forEach(function (g) {
        var tx = series(g, 'RTP Traffic Packet Tx'), rx = series(g, 'RTP Traffic Packet Rx');
        if (!tx && !rx) return;
        figs.push(plot(name(g) + ': voice packets per second', [
          { cls: 'tx', name: 'sent', values: tx ? rates(tx) : [] },
          { cls: 'rx', name: 'received', values: rx ? rates(rx) : [] }], 'packets/s'));
      });
    } else {
      var sent = [], recv = [], any = false;
      gws.forEach(function (g) {
        var tx = series(g, 'RTP Traffic Packet Tx'), rx = series(g, 'RTP Traffic Packet Rx');
        if (tx) { addInto(sent, rates(tx)); any = true; }
        if (rx) { addInto(recv, rates(rx)); any = true; }
      });
      if (any) figs.push(plot('All ' + gws.length + ' gateways: voice packets per second', [
        { cls: 'tx', name: 'sent', values: sent }, { cls: 'rx', name: 'received', values: recv }], 'packets/s'));
    }
    // Delay and jitter over time, where the run measured them: per direction in a call's view,
    // the mean over the streams of each bin in the whole network's.
    if (c) {
      D.bands.forEach(function (b) {
        if (!((b[0] === c.caller && b[1] === c.callee) || (b[0] === c.callee && b[1] === c.caller))) return;
        [[b[0], b[1], b[4], b[6]], [b[1], b[0], b[5], b[7]]].forEach(function (dir) {
          if (!dir[2] || !dir[2].length) return;
          figs.push(plot(name(dir[0]) + ' \u2192 ' + name(dir[1]) + ': one-way delay (mean per bin) and RFC 3550 jitter', [
            { cls: 'q1', name: 'delay', values: dir[2] },
            { cls: 'q2', name: 'jitter', values: dir[3] || [] }], 'ms'));
        });
      });
    } else {
      var delay = [], jitter = [], wd = [], nj = [], anyq = false;
      D.bands.forEach(function (b) {
        [[b[2], b[4], b[6]], [b[3], b[5], b[7]]].forEach(function (dir) {
          if (!dir[1] || !dir[1].length) return;
          anyq = true;
          for (var k = 0; k < dir[1].length; k++) {
            if (dir[1][k] !== null) { delay[k] = (delay[k] || 0) + dir[1][k] * dir[0][k]; wd[k] = (wd[k] || 0) + dir[0][k]; }
            if (dir[2][k] !== null && dir[2][k] !== undefined) { jitter[k] = (jitter[k] || 0) + dir[2][k]; nj[k] = (nj[k] || 0) + 1; }
          }
        });
      });
      if (anyq) {
        var md = [], mj = [];
        for (var k = 0; k < Math.max(delay.length, jitter.length); k++) {
          md.push(wd[k] ? delay[k] / wd[k] : null);
          mj.push(nj[k] ? jitter[k] / nj[k] : null);
        }
        figs.push(plot('All streams: one-way delay and jitter (means)', [
          { cls: 'q1', name: 'delay', values: md },
          { cls: 'q2', name: 'jitter', values: mj }], 'ms'));
      }
    }
    if (!figs.length) { box.appendChild(el('p', {}, 'No voice was sent.')); return; }
    figs.forEach(function (f) { box.appendChild(f); });
  }

  // ---- switching views ----
  function showCall(i) {
    state.call = i;
    state.sel = -1;
    state.pps = null;
    var c = D.calls[i];
    $('flow-title').textContent = 'Call ' + (i + 1) + ': ' + name(c.caller) + ' \u2192 ' + (c.callee >= 0 ? name(c.callee) : c.dialled) + ' (' + c.outcome + ')';
    $('show-network').disabled = false;
    var rows = document.querySelectorAll('#calls tr.sel');
    for (var k = 0; k < rows.length; k++) rows[k].classList.remove('sel');
    var row = document.querySelector('#calls tr[data-call="' + i + '"]');
    if (row) row.classList.add('sel');
    $('ladder').scrollTop = 0;
    $('ladder').scrollLeft = 0;
    buildView();
    drawPlots();
    $('msgpane').textContent = 'Click an arrow to show its message here.';
  }
  function showNetwork() {
    state.call = -1;
    state.sel = -1;
    state.pps = null;
    $('flow-title').textContent = 'Whole network';
    $('show-network').disabled = true;
    var rows = document.querySelectorAll('#calls tr.sel');
    for (var k = 0; k < rows.length; k++) rows[k].classList.remove('sel');
    buildView();
    drawPlots();
  }

  function setupFlow() {
    var nodeSel = $('node-filter'), cmdSel = $('cmd-filter');
    D.lanes.forEach(function (l) { nodeSel.appendChild(el('option', { value: l }, name(l))); });
    D.commands.forEach(function (c, i) { cmdSel.appendChild(el('option', { value: i }, c)); });
    nodeSel.addEventListener('change', function () { state.node = Number(nodeSel.value); buildView(); });
    cmdSel.addEventListener('change', function () { state.cmd = Number(cmdSel.value); buildView(); });
    function num(v) { return v === '' ? null : Number(v); }
    $('time-from').addEventListener('change', function () { state.from = num(this.value); buildView(); });
    $('time-to').addEventListener('change', function () { state.to = num(this.value); buildView(); });
    $('layout').addEventListener('change', function () { state.layout = this.value; state.pps = null; layout(); });
    $('zoom-in').addEventListener('click', function () { zoom(2); });
    $('zoom-out').addEventListener('click', function () { zoom(0.5); });
    $('show-network').addEventListener('click', showNetwork);
    var box = $('ladder');
    box.addEventListener('scroll', queueDraw);
    window.addEventListener('resize', function () { layout(); });
    box.addEventListener('click', function (e) {
      var g = e.target.closest('g.msg');
      if (g) { select(Number(g.getAttribute('data-i'))); return; }
      var b = e.target.closest('g.band');
      if (b && state.layout !== 'time') {
        var id = Number(b.getAttribute('data-seg'));
        if (state.open[id]) delete state.open[id]; else state.open[id] = true;
        layout();
      }
    });
  }
  function zoom(f) {
    if (state.layout !== 'time') { state.layout = 'time'; $('layout').value = 'time'; layout(); }
    var box = $('ladder'), mid = box.scrollTop + box.clientHeight / 2;
    var t = view.t0 + (mid - HEAD_H - TOP) / state.pps;
    state.pps = Math.min(100000, Math.max(0.05, state.pps * f));
    layout();
    box.scrollTop = Math.max(0, HEAD_H + TOP + (t - view.t0) * state.pps - box.clientHeight / 2);
    draw();
  }

  // What the view shows, for tests and for the console.
  window.kvReport = {
    view: function () {
      return { call: state.call, lifelines: view.lanes.map(name), messages: view.shown.slice(),
        streams: view.segs.length };
    },
    message: function (i) {
      var m = D.msgs[i];
      return { from: name(m[FROM]), to: name(m[TO]), via: m[VIA] >= 0 ? name(m[VIA]) : null,
        command: m[CMD] >= 0 ? D.commands[m[CMD]] : null, label: m[LABEL], sent: m[SENT] };
    },
    showCall: showCall, showNetwork: showNetwork
  };

  setupCalls();
  setupFlow();
  showNetwork();
  // How many of the arrows drawn on the first screen the browser laid out.
  var laid = 0, arrows = document.querySelectorAll('#ladder g.msg line.arrow');
  for (var a = 0; a < arrows.length; a++) {
    var bb = arrows[a].getBBox();
    if (bb.width > 0 || bb.height > 0) laid++;
  }
  $('diagram-status').setAttribute('data-laid-out', laid);
  document.body.setAttribute('data-ready', '1');
})();
