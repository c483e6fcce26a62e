// dashboard.js -- the live view of one Tavrin appliance. Connects to the
// appliance's websocket port with the subprotocol "monitoring", asks for the
// cached statistics document ("statscache") and shows every document that
// arrives: at a glance, as graphs over the session (uPlot) and every member as
// text. Document data only ever reaches the page through textContent and
// attribute values, never as markup.
//
// Served by tavrin-exporter (an http: or https: page) it connects through the
// exporter's relay, ws(s)://<the page's origin>/ws?target=..., so that it
// works from an https page and wherever only the exporter reaches the
// appliance; the relay's close codes say why a connection ended. Opened from
// a file it connects straight to the appliance. The cards and how a value
// reads are cards.js's, shared with the desk's appliance page.
"use strict";

(function () {
  const DEFAULT_PORT = 7081;
  const BACKOFF_MS = [500, 1000, 2000, 4000, 8000];  // then 8 s between tries
  const OPEN_TIMEOUT_MS = 10000;
  const MAX_POINTS = 5000;       // per graph; the oldest go first
  const MIN_SPAN_S = 20;         // the shortest time a graph spans
  const MAX_ROWS = 400;          // rows of the table of every value
  const MAX_DEPTH = 8;           // levels of unknown members shown
  const MAX_MESSAGE = 4 << 20;   // longer texts are ignored unread
  const {cut, show, measured, isObject, has, PEERS, cssVar, chartWidth} = window.TavrinCards;

  // What a complete document holds; shown as "—" while missing.
  const KNOWN = {
    network: {
      gateway: {Avg: 0, Loss: 0, Max: 0, Min: 0},
      hubstation: {Avg: 0, Loss: 0, Max: 0, Min: 0},
      internet: {Avg: 0, Loss: 0, Max: 0, Min: 0},
    },
    services: {updatelevel: 0, version: 0},
    system: {
      cpu: {Avg1: 0, Avg15: 0, Avg5: 0, Cores: 0, Tasks_Running: 0, Tasks_Sleeping: 0,
            Tasks_Total: 0, Tasks_Zombie: 0, Uptime: 0},
      disk: {Free: 0, Used: 0},
      serviceTMS: 0,
    },
  };

  const $ = (id) => document.getElementById(id);

  // --- state -------------------------------------------------------------------

  // The latest value of every top-level member, as the documents brought them.
  const state = new Map();
  let documents = 0;
  let ignored = 0;
  let lastDocAt = null;

  function handleText(text) {
    if (typeof text !== "string" || text.length > MAX_MESSAGE) return ignore();
    let doc;
    try { doc = JSON.parse(text); } catch (e) { return ignore(); }
    if (!isObject(doc) || Object.keys(doc).length === 0) return ignore();
    // A partial document (the answer to "stats/...") replaces the categories
    // it holds and leaves the others as they were.
    for (const key of Object.keys(doc)) state.set(key, doc[key]);
    documents++;
    lastDocAt = new Date();
    renderGlance();
    renderValues();
    addPoints(doc);
    renderMeta();
  }

  function ignore() {
    ignored++;
    $("ignored-count").textContent = String(ignored);
  }

  // --- at a glance ---------------------------------------------------------------

  function renderGlance() {
    window.TavrinCards.render(window.TavrinCards.getter(Object.fromEntries(state)));
  }

  // --- every value as text ----------------------------------------------------------

  // [path, value] for every leaf: the members a complete document holds (value
  // undefined when missing) and whatever else the documents brought.
  function leaves() {
    const out = [];
    let truncated = 0;
    function walk(path, value, known, depth) {
      if (out.length >= MAX_ROWS) { truncated++; return; }
      if (isObject(value) && depth < MAX_DEPTH && (Object.keys(value).length > 0 || isObject(known))) {
        const keys = Object.keys(value);
        if (isObject(known)) {
          for (const k of Object.keys(known)) if (!has(value, k)) keys.push(k);
        }
        keys.sort();
        for (const k of keys) {
          walk(path.concat(k), has(value, k) ? value[k] : undefined,
               isObject(known) && has(known, k) ? known[k] : undefined, depth + 1);
        }
      } else if (value === undefined && isObject(known)) {
        out.push([path, undefined]);
      } else {
        out.push([path, value]);
      }
    }
    const top = Array.from(new Set(Object.keys(KNOWN).concat(Array.from(state.keys())))).sort();
    for (const k of top) {
      walk([k], state.has(k) ? state.get(k) : undefined, has(KNOWN, k) ? KNOWN[k] : undefined, 1);
    }
    return [out, truncated];
  }

  const rows = new Map();  // path text -> row

  function renderValues() {
    const body = $("values-body");
    const [list, truncated] = leaves();
    const seen = new Set();
    let before = body.firstChild;
    for (const [path, value] of list) {
      const key = path.join(".");
      seen.add(key);
      let row = rows.get(key);
      if (!row) {
        row = document.createElement("tr");
        row.setAttribute("data-path", key);
        const th = document.createElement("th");
        th.scope = "row";
        th.textContent = cut(key);
        th.title = key.slice(0, 4000);
        const td = document.createElement("td");
        row.append(th, td);
        rows.set(key, row);
      }
      if (row !== before) body.insertBefore(row, before);
      else before = before.nextSibling;
      show(row.lastChild, value, true);
    }
    for (const [key, row] of rows) {
      if (!seen.has(key)) { row.remove(); rows.delete(key); }
    }
    let more = $("values-more");
    if (truncated > 0) {
      if (!more) {
        more = document.createElement("tr");
        more.id = "values-more";
        more.append(document.createElement("td"));
        more.firstChild.colSpan = 2;
      }
      more.firstChild.textContent = truncated + " more members not shown";
      body.append(more);
    } else if (more) {
      more.remove();
    }
  }

  // --- graphs -------------------------------------------------------------------------

  const COLORS = ["--c1", "--c2", "--c3"];
  const CHARTS = [
    {id: "chart-ping", category: "network", unit: "ms", series: PEERS.map((p) => [p, ["network", p, "Avg"]])},
    {id: "chart-loss", category: "network", unit: "%", series: PEERS.map((p) => [p, ["network", p, "Loss"]])},
    {id: "chart-load", category: "system", unit: "",
     series: [["1 min", ["system", "cpu", "Avg1"]], ["5 min", ["system", "cpu", "Avg5"]],
              ["15 min", ["system", "cpu", "Avg15"]]]},
    {id: "chart-disk", category: "system", unit: "GiB",
     series: [["used", ["system", "disk", "Used"]], ["free", ["system", "disk", "Free"]]]},
  ];
  for (const c of CHARTS) c.data = [[]].concat(c.series.map(() => []));

  function valueIn(doc, path) {
    let v = doc;
    for (const k of path) {
      if (!isObject(v) || !has(v, k)) return null;
      v = v[k];
    }
    // Only real measurements are drawn: a failure value or anything that is
    // not a finite number leaves a gap.
    return measured(v) && Math.abs(v) < 1e300 ? v : null;
  }

  function addPoints(doc) {
    const t = Date.now() / 1000;
    for (const c of CHARTS) {
      if (!has(doc, c.category) || !isObject(doc[c.category])) continue;
      c.data[0].push(t);
      c.series.forEach(([, path], i) => c.data[i + 1].push(valueIn(doc, path)));
      if (c.data[0].length > MAX_POINTS) for (const a of c.data) a.shift();
      $(c.id).dataset.points = String(c.data[0].length);
      if (c.plot) c.plot.setData(c.data);
    }
  }

  function clock(seconds, withSeconds) {
    const d = new Date(seconds * 1000);
    return two(d.getHours()) + ":" + two(d.getMinutes()) +
      (withSeconds ? ":" + two(d.getSeconds()) : "");
  }

  function makeCharts() {
    if (typeof window.uPlot !== "function") {
      $("charts-missing").hidden = false;
      return;
    }
    const fg = cssVar("--muted"), grid = cssVar("--grid");
    for (const c of CHARTS) {
      const el = $(c.id);
      if (c.plot) { c.plot.destroy(); c.plot = null; }
      const axis = {stroke: fg, grid: {stroke: grid, width: 1}, ticks: {stroke: grid, width: 1}};
      c.plot = new window.uPlot({
        width: chartWidth(el),
        height: 170,
        legend: {show: true, live: false},
        cursor: {drag: {x: false, y: false}},
        scales: {
          // From the first point on, at least 20 s: the session's graph
          // fills from the left. Taken from the data itself, since for a
          // single point uPlot hands the range days wide, and the axis read
          // "00:00" at every mark until the second document came.
          x: {time: true, range: (u) => {
            const xs = u.data && u.data[0];
            if (!xs || xs.length === 0) {
              const now = Date.now() / 1000;
              return [now - MIN_SPAN_S, now];
            }
            return [xs[0], Math.max(xs[xs.length - 1], xs[0] + MIN_SPAN_S)];
          }},
          y: {range: (u, min, max) => [Math.min(0, min === null ? 0 : min),
                                        max !== null && max > 0 ? max * 1.1 : 1]},
        },
        axes: [Object.assign({space: 70, values: (u, splits, i, space, step) =>
                               splits.map((t) => clock(t, step < 60))}, axis),
               Object.assign({size: 48}, axis)],
        series: [{}].concat(c.series.map(([label], i) => ({
          label: label + (c.unit ? " (" + c.unit + ")" : ""),
          stroke: cssVar(COLORS[i]),
          width: 2,
          points: {size: 5},
          spanGaps: false,
        }))),
      }, c.data, el);
    }
  }

  function resizeCharts() {
    for (const c of CHARTS) {
      if (c.plot) c.plot.setSize({width: chartWidth($(c.id)), height: 170});
    }
  }

  // --- header: connection, last document --------------------------------------------

  function two(n) { return (n < 10 ? "0" : "") + n; }

  function renderMeta() {
    $("doc-count").textContent = String(documents);
    const el = $("last-doc");
    if (lastDocAt) {
      el.textContent = two(lastDocAt.getHours()) + ":" + two(lastDocAt.getMinutes()) + ":" +
        two(lastDocAt.getSeconds());
      el.dateTime = lastDocAt.toISOString();
    }
    renderAge();
  }

  function renderAge() {
    if (!lastDocAt) return;
    const s = Math.max(0, Math.round((Date.now() - lastDocAt.getTime()) / 1000));
    $("last-doc-age").textContent = s < 120 ? "(" + s + " s ago)" : "(" + Math.round(s / 60) + " min ago)";
  }

  function setConn(stateName, text) {
    const el = $("conn-state");
    el.dataset.state = stateName;
    el.textContent = text;
    document.body.dataset.conn = stateName;
    $("refresh").disabled = stateName !== "connected";
  }

  // Through the exporter that served the page, or straight to the appliance.
  const RELAYED = location.protocol === "http:" || location.protocol === "https:";

  // HOST, HOST:PORT, [V6] or [V6]:PORT; the websocket address or null.
  function socketUrl(target) {
    const m = /^(?:([A-Za-z0-9](?:[A-Za-z0-9.-]{0,252}))|\[([0-9A-Fa-f:.]{2,45})\])(?::(\d{1,5}))?$/.exec(target);
    if (!m) return null;
    const port = m[3] === undefined ? DEFAULT_PORT : Number(m[3]);
    if (port < 1 || port > 65535) return null;
    const host = m[1] !== undefined ? m[1] : "[" + m[2] + "]";
    if (RELAYED) {
      return (location.protocol === "https:" ? "wss://" : "ws://") + location.host +
             "/ws?target=" + encodeURIComponent(host + ":" + port);
    }
    return "ws://" + host + ":" + port + "/";
  }

  // What a close of the relay says (see exporter/web/Relay.h): [state, text], or
  // null for a close that says nothing in particular.
  function relayClose(event, opened) {
    const why = cut(event.reason || "");
    switch (event.code) {
      case 4400: case 4403: return ["refused", "the exporter refuses this target: " + why];
      case 4502: case 4504: return ["unreachable", "appliance unreachable (" + why + ")"];
      case 4503: return ["reconnecting", "the appliance closed the connection"];
      case 4508: case 4509: case 1009: return ["reconnecting", "relay ended: " + why];
      default:
        return opened ? null
                      : ["unreachable", "the exporter's relay did not answer (" + event.code + ")"];
    }
  }

  let socket = null;
  let url = null;
  let attempt = 0;
  let retryTimer = null;
  let retryAt = 0;
  let openTimer = null;
  let problem = "connection lost";  // why the page reconnects
  let problemState = "reconnecting";
  let target = "";

  function connect(t) {
    disconnect();
    attempt = 0;
    target = t;
    url = socketUrl(target);
    document.title = url ? "Tavrin appliance " + cut(target) : "Tavrin appliance";
    if (!url) {
      setConn("invalid", target ? "not an address: " + cut(target) : "no appliance chosen");
      return;
    }
    open();
  }

  function disconnect() {
    clearTimeout(retryTimer);
    clearTimeout(openTimer);
    retryTimer = openTimer = null;
    if (socket) {
      const s = socket;
      socket = null;
      s.onopen = s.onmessage = s.onclose = s.onerror = null;
      try { s.close(); } catch (e) { /* already closed */ }
    }
  }

  function open() {
    retryTimer = null;
    setConn(attempt === 0 ? "connecting" : "reconnecting",
            attempt === 0 ? "connecting …" : "reconnecting … (try " + (attempt + 1) + ")");
    let s;
    try {
      s = new WebSocket(url, "monitoring");
    } catch (e) {
      socket = null;
      return retry();
    }
    socket = s;
    openTimer = setTimeout(() => { if (socket === s) s.close(); }, OPEN_TIMEOUT_MS);
    let opened = false;
    s.onopen = () => {
      if (socket !== s) return;
      clearTimeout(openTimer);
      opened = true;
      // The relay opens before it has reached the appliance (an appliance
      // it cannot reach closes it at once): the back-off starts again only
      // once the appliance has spoken.
      if (!RELAYED) attempt = 0;
      setConn("connected", "connected");
      s.send("statscache");
    };
    s.onmessage = (event) => {
      if (socket !== s) return;
      attempt = 0;
      if (typeof event.data !== "string") return ignore();
      handleText(event.data);
    };
    s.onclose = (event) => {
      if (socket !== s) return;
      clearTimeout(openTimer);
      socket = null;
      const said = RELAYED ? relayClose(event, opened) : null;
      if (said && said[0] === "refused") {
        // Trying again would be refused again.
        setConn("refused", said[1]);
        return;
      }
      problemState = said ? said[0] : "reconnecting";
      problem = said ? said[1] : "connection lost";
      retry();
    };
  }

  function retry() {
    const delay = BACKOFF_MS[Math.min(attempt, BACKOFF_MS.length - 1)];
    attempt++;
    retryAt = Date.now() + delay;
    renderRetry();
    retryTimer = setTimeout(open, delay);
  }

  function renderRetry() {
    if (!retryTimer && retryAt <= Date.now()) return;
    const s = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
    setConn(problemState, problem + "; reconnecting in " + s + " s (try " + (attempt + 1) + ")");
  }

  function refresh() {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send("statscache");
  }

  // --- start -------------------------------------------------------------------------

  function start() {
    const params = new URLSearchParams(location.search);
    const first = (params.get("target") || "").trim();
    const input = $("target");
    input.value = first;
    $("target-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const t = input.value.trim();
      try {
        const u = new URL(location.href);
        u.searchParams.set("target", t);
        history.replaceState(null, "", u.href);
      } catch (e) { /* file: pages may refuse; the field still holds it */ }
      connect(t);
    });
    $("refresh").addEventListener("click", refresh);

    window.TavrinCards.build($("cards"));
    renderGlance();
    renderValues();
    try {
      makeCharts();
    } catch (e) {
      // The page works without its graphs.
      $("charts-missing").hidden = false;
    }
    window.TavrinCards.follow(document.querySelector(".charts"), resizeCharts, makeCharts);

    setInterval(() => {
      renderAge();
      if (socket === null && retryTimer) renderRetry();
    }, 1000);

    if (first) connect(first);
    else setConn("idle", "no appliance chosen: type its address");
  }

  // For tests and the console: the page's own reading of what it holds.
  window.tavrinDashboard = {
    documents: () => documents,
    ignored: () => ignored,
    state: () => JSON.parse(JSON.stringify(Object.fromEntries(state))),
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
