// appliance.js -- one appliance from the store (/appliance?instance=NAME):
// the live dashboard's cards from its latest values, its state as the fleet
// page judges it, graphs over 1 h, 24 h or 7 days on one shared time axis
// (the range in the address: &range=24h), when each alert fired and
// resolved, and a link to its live dashboard where the exporter reaches it.
// Refreshed every 30 s in place.
//
// The exporter shapes everything (/appliance.json); the page sends no query
// of its own to any store.
"use strict";

(function () {
  const D = window.TavrinDesk;
  const C = window.TavrinCards;
  const {cssVar, chartWidth} = C;
  const $ = (id) => document.getElementById(id);
  const RANGES = ["1h", "24h", "7d"];

  // What each graph draws, in the order /appliance.json's charts hold it.
  const CHARTS = [
    {key: "success", colors: ["--c1"], steps: true},
    {key: "music", colors: ["--c3"], steps: true},
    {key: "rtt", colors: ["--c1", "--c2", "--c3"]},
    {key: "loss", colors: ["--c1", "--c2", "--c3"]},
    {key: "load", colors: ["--c1", "--c2", "--c3"]},
    {key: "tasks", colors: ["--muted", "--c1", "--c3", "--bad"]},
    {key: "disk_free", colors: ["--c1"]},
  ];

  let instance = "";
  let range = "1h";
  let seq = 0;
  let last = null;  // the last answer with data, for redrawing

  function readAddress() {
    const p = new URLSearchParams(location.search);
    instance = p.get("instance") || "";
    range = RANGES.includes(p.get("range")) ? p.get("range") : "1h";
  }

  function writeAddress() {
    const p = new URLSearchParams();
    p.set("instance", instance);
    if (range !== "1h") p.set("range", range);
    history.replaceState(null, "", location.pathname + "?" + p.toString());
  }

  // --- graphs -------------------------------------------------------------------

  function draw(data) {
    if (typeof window.uPlot !== "function") {
      $("charts-missing").hidden = false;
      return;
    }
    const times = [];
    for (let t = data.start; t <= data.end; t += data.step) times.push(t);
    const fg = cssVar("--muted"), grid = cssVar("--grid");
    const axis = {stroke: fg, grid: {stroke: grid, width: 1}, ticks: {stroke: grid, width: 1}};
    for (const c of CHARTS) {
      const chart = data.charts[c.key];
      const el = $("chart-" + c.key);
      const series = chart.values.map((values) => values.map((v) => typeof v === "number" ? v : null));
      const points = series.reduce((n, values) => n + values.filter((v) => v !== null).length, 0);
      el.dataset.points = String(points);
      const plotData = [times].concat(series);
      const labels = chart.labels.join("|");
      if (c.plot && c.labels === labels && c.range === data.range) {
        c.plot.setData(plotData);
        continue;
      }
      if (c.plot) c.plot.destroy();
      c.labels = labels;
      c.range = data.range;
      c.plot = new window.uPlot({
        width: chartWidth(el),
        height: 170,
        legend: {show: true, live: false},
        // One time axis: the cursor moves on every graph at once.
        cursor: {sync: {key: "appliance"}, drag: {x: false, y: false}},
        scales: {
          x: {time: true, range: () => [data.start, data.end]},
          y: {range: (u, min, max) => [Math.min(0, min === null ? 0 : min),
                                        max !== null && max > 0 ? max * 1.1 : 1]},
        },
        axes: [Object.assign({space: 70}, axis), Object.assign({size: 48}, axis)],
        series: [{}].concat(chart.labels.map((label, i) => ({
          label: label,
          stroke: cssVar(c.colors[i % c.colors.length]),
          width: 2,
          points: {size: 4},
          spanGaps: false,
          paths: c.steps ? window.uPlot.paths.stepped({align: 1}) : undefined,
        }))),
      }, plotData, el);
    }
  }

  function resize() {
    for (const c of CHARTS) if (c.plot) c.plot.setSize({width: chartWidth($("chart-" + c.key)), height: 170});
  }

  // --- alerts -------------------------------------------------------------------

  function renderAlerts(alerts) {
    const body = $("alerts-body");
    body.replaceChildren();
    for (const a of alerts) {
      const tr = document.createElement("tr");
      tr.dataset.alert = a.name;
      tr.dataset.resolved = typeof a.resolved === "number" ? "1" : "";
      const firing = typeof a.resolved !== "number";
      const cells = [D.visible(a.name), D.dateTime(a.fired),
                     firing ? "firing now" : D.dateTime(a.resolved),
                     D.duration((firing ? Date.now() / 1000 : a.resolved) - a.fired)];
      cells.forEach((text, i) => {
        const td = document.createElement(i ? "td" : "th");
        if (!i) td.scope = "row";
        td.textContent = text;
        if (i === 2 && firing) td.className = "firing";
        tr.append(td);
      });
      body.append(tr);
    }
    $("no-alerts").hidden = alerts.length > 0;
  }

  // --- the page -----------------------------------------------------------------

  function renderRanges() {
    for (const a of document.querySelectorAll("#ranges a")) {
      const p = new URLSearchParams();
      p.set("instance", instance);
      if (a.dataset.range !== "1h") p.set("range", a.dataset.range);
      a.setAttribute("href", "appliance?" + p.toString());
      a.classList.toggle("chosen", a.dataset.range === range);
      a.setAttribute("aria-current", a.dataset.range === range ? "true" : "false");
    }
  }

  function renderState(row, known) {
    const badge = $("app-state");
    const state = known ? row.state : "unknown";
    badge.dataset.state = state;
    const names = known ? row.conditions.map((c) => D.STATES[c] || c) : [];
    D.setText(badge, known ? names.length ? names.join(", ") : "healthy" : "not in the store");
    const heard = $("last-heard");
    D.setText(heard, typeof row.last_heard === "number" ? D.ago(row.last_heard) : "—",
              typeof row.last_heard === "number" ? D.dateTime(row.last_heard) : "");
  }

  async function load() {
    const mine = ++seq;
    const url = "appliance.json?instance=" + encodeURIComponent(instance) + "&range=" + range;
    const answer = await D.fetchJson(url);
    if (mine !== seq) return;
    const data = answer.data;
    D.showStore($("store-state"), answer, last && last.range === range ? last.asOf : null);
    if (!answer.ok || !data || !data.charts) return;  // what was shown stays, marked by the state
    data.asOf = Date.now() / 1000;
    last = data;
    D.setText($("as-of"), D.clock(data.asOf));
    $("unknown").hidden = data.known;
    renderState(data.row, data.known);
    C.render(C.getter(data.latest));
    try {
      draw(data);
    } catch (e) {
      $("charts-missing").hidden = false;
    }
    renderAlerts(data.alerts || []);
    document.body.dataset.ready = "1";
  }

  async function live() {
    const answer = await D.fetchJson("appliance-live.json?instance=" + encodeURIComponent(instance));
    const box = $("live");
    const data = answer.data;
    if (data && data.reachable === true) {
      const a = document.createElement("a");
      a.id = "live-link";
      // The live view through this exporter's relay; the name is only ever
      // a query parameter.
      a.setAttribute("href", "./?target=" + encodeURIComponent(instance));
      a.textContent = "live dashboard";
      box.replaceChildren(a);
      box.dataset.live = "1";
    } else {
      const span = document.createElement("span");
      span.id = "live-text";
      span.textContent = "no live dashboard";
      span.title = data && typeof data.why === "string" ? "the exporter cannot reach it: " + data.why
                                                         : answer.error || "";
      box.replaceChildren(span);
      box.dataset.live = "0";
    }
  }

  function start() {
    readAddress();
    D.setText($("name"), D.visible(instance) || "—", instance.slice(0, 4000));
    document.title = "Tavrin " + D.visible(instance);
    C.build($("cards"));
    C.render(C.getter({}));
    renderRanges();
    if (!instance) {
      D.showStore($("store-state"), {error: "no appliance named: open it from the fleet page"});
      return;
    }
    const refresh = D.every(load, $("next-refresh"));
    for (const a of document.querySelectorAll("#ranges a")) {
      a.addEventListener("click", (event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        range = a.dataset.range;
        writeAddress();
        renderRanges();
        refresh();
      });
    }
    C.follow(document.querySelector(".charts"), resize, () => {
      for (const c of CHARTS) c.labels = null;
      if (last) draw(last);
    });
    live();
  }

  // For tests and the console.
  window.tavrinAppliance = {instance: () => instance, range: () => range, last: () => last};

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
