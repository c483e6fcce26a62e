// fleet.js -- the fleet page: counts by state, then every appliance worst
// first, a page of 100 at a time, found by any part of its name. The search,
// the state and the page are in the address (/fleet?q=TEXT&state=NAME&page=N),
// so a link shows a colleague the same view. Every 30 s the values are read
// again and the rows updated in place: the scroll position, the page and the
// search stay as the reader left them.
//
// The exporter shapes everything (/fleet.json); the page sends no query of
// its own to any store.
"use strict";

(function () {
  const D = window.TavrinDesk;
  const $ = (id) => document.getElementById(id);
  const SEARCH_DELAY_MS = 250;

  const view = {q: "", state: "", page: 0};
  const REFRESHING_MS = 1000;
  let seq = 0;          // the latest request; older answers are dropped
  let again = null;     // the next look while the exporter reads the store
  let marked = false;   // the first counts and rows are on the page
  let freshMarked = false;  // ... and the first ones not marked "reading again"

  function readAddress() {
    const p = new URLSearchParams(location.search);
    view.q = (p.get("q") || "").slice(0, 256);
    view.state = p.get("state") || "";
    if (!Object.prototype.hasOwnProperty.call(D.STATES, view.state)) view.state = "";
    const page = Number(p.get("page") || "0");
    view.page = Number.isInteger(page) && page >= 0 ? page : 0;
  }

  function query(v) {
    const p = new URLSearchParams();
    if (v.q) p.set("q", v.q);
    if (v.state) p.set("state", v.state);
    if (v.page) p.set("page", String(v.page));
    const s = p.toString();
    return s ? "?" + s : "";
  }

  function writeAddress() {
    const url = location.pathname + query(view);
    if (url !== location.pathname + location.search) history.replaceState(null, "", url);
  }

  // --- rows ---------------------------------------------------------------------

  function number(v, digits) {
    return typeof v === "number" ? String(Number(v.toFixed(digits))) : "—";
  }

  function loss(list) {
    if (!Array.isArray(list) || list.every((v) => typeof v !== "number")) return "—";
    return list.map((v) => typeof v === "number" ? String(Math.round(v * 100)) : "—").join(" / ") + " %";
  }

  function disk(row) {
    if (typeof row.disk_free_bytes !== "number") return "—";
    const gib = row.disk_free_bytes / 1073741824;
    const share = typeof row.disk_free_ratio === "number"
      ? " (" + Math.round(row.disk_free_ratio * 100) + " %)" : "";
    return (gib >= 100 ? gib.toFixed(0) : gib.toFixed(1)) + " GiB" + share;
  }

  const CELLS = ["c-name", "c-state", "c-heard", "c-num", "c-loss", "c-num", "c-disk", "c-version",
                 "c-alerts"];

  function newRow() {
    const tr = document.createElement("tr");
    for (const cls of CELLS) {
      const td = document.createElement(cls === "c-name" ? "th" : "td");
      td.className = cls;
      if (cls === "c-name") {
        td.scope = "row";
        td.append(document.createElement("a"));
      }
      if (cls === "c-state") td.append(document.createElement("span"));
      tr.append(td);
    }
    return tr;
  }

  function fillRow(tr, row, now) {
    const cells = tr.children;
    const name = D.visible(row.instance);
    const link = cells[0].firstChild;
    // The name is text and a query parameter, never a part of the address's
    // path nor markup.
    const href = "appliance?instance=" + encodeURIComponent(row.instance);
    if (link.getAttribute("href") !== href) link.setAttribute("href", href);
    D.setText(link, name, String(row.instance).slice(0, 4000));
    tr.dataset.instance = row.instance;
    tr.dataset.state = row.state;
    const badge = cells[1].firstChild;
    badge.className = "badge";
    badge.dataset.state = row.state;
    const others = row.conditions.filter((c) => c !== row.state).map((c) => D.STATES[c] || c);
    D.setText(badge, D.STATES[row.state] || row.state,
              [D.STATES[row.state] || row.state].concat(others).join(", "));
    D.setText(cells[2], typeof row.last_heard === "number" ? D.ago(row.last_heard, now) : "—",
              typeof row.last_heard === "number" ? D.dateTime(row.last_heard) : "");
    cells[2].dataset.old = typeof row.last_heard === "number" && now - row.last_heard > 180 ? "1" : "";
    D.setText(cells[3], row.success === 0 ? "failed"
                        : typeof row.probe_seconds === "number" ? Math.round(row.probe_seconds * 1000) + " ms"
                        : "—");
    D.setText(cells[4], loss(row.loss));
    D.setText(cells[5], number(row.load1, 2));
    D.setText(cells[6], disk(row));
    D.setText(cells[7], row.version ? D.visible(row.version) : "—", String(row.version || "").slice(0, 4000));
    const alerts = row.alerts.map(D.visible).join(", ");
    const more = row.alert_count > row.alerts.length ? " +" + (row.alert_count - row.alerts.length) : "";
    D.setText(cells[8], alerts ? alerts + more : "—", alerts + more);
  }

  function renderRows(data) {
    const body = $("fleet-body");
    const now = Date.now() / 1000;
    const rows = data.rows || [];
    // Rows are reused in place, so a refresh moves nothing the reader holds.
    while (body.children.length < rows.length) body.append(newRow());
    while (body.children.length > rows.length) body.lastChild.remove();
    rows.forEach((row, i) => fillRow(body.children[i], row, now));

    const empty = $("empty");
    if (rows.length === 0) {
      const filtered = view.q || view.state;
      D.setText(empty, data.counts === null ? "No appliances to show: the store did not answer."
                : filtered ? "No appliance matches." : "The store holds no appliance yet.");
      empty.hidden = false;
    } else {
      empty.hidden = true;
    }
    const first = rows.length ? data.first + 1 : 0;
    D.setText($("shown"), rows.length ? "appliances " + first + "–" + (data.first + rows.length) +
              " of " + data.matched : "0 of " + (data.matched || 0));
    $("prev").disabled = !(data.page > 0);
    $("next").disabled = !(data.page + 1 < data.pages);
  }

  function renderCounts(counts) {
    for (const a of document.querySelectorAll("#counts .count")) {
      const filter = a.dataset.filter;
      const n = counts === null ? "—" : filter === "" ? counts.total : counts[filter];
      D.setText(a.querySelector(".n"), typeof n === "number" ? String(n) : "—");
      a.setAttribute("href", "fleet" + query({q: view.q, state: filter, page: 0}));
      a.classList.toggle("chosen", filter === view.state);
      a.dataset.some = typeof n === "number" && n > 0 && filter !== "" && filter !== "healthy" ? "1" : "";
    }
  }

  async function load() {
    const mine = ++seq;
    const answer = await D.fetchJson("fleet.json" + query(view));
    if (mine !== seq) return;
    const data = answer.data;
    const asOf = data && typeof data.as_of === "number" ? data.as_of : null;
    D.showStore($("store-state"), answer, asOf);
    const refreshing = !!(data && data.refreshing && data.counts);
    D.setText($("as-of"), asOf ? D.clock(asOf) + (refreshing ? " (reading again …)" : "") : "—",
              asOf ? D.dateTime(asOf) : "");
    // An old table was shown at once while the exporter reads the store
    // again: ask once more in a second.
    clearTimeout(again);
    if (refreshing) again = setTimeout(load, REFRESHING_MS);
    if (!data || !Array.isArray(data.rows)) {
      renderCounts(null);
      renderRows({rows: [], counts: null, page: 0, pages: 1, matched: 0, first: 0});
      return;
    }
    renderCounts(data.counts);
    if (typeof data.page === "number" && data.page !== view.page) {
      // A page past the end shows the last one.
      view.page = data.page;
      writeAddress();
    }
    renderRows(data);
    if (!marked && data.counts) {
      marked = true;
      performance.mark("desk-first-rows");
      document.body.dataset.ready = "1";
    }
    if (!freshMarked && data.counts && !refreshing) {
      freshMarked = true;
      performance.mark("desk-fresh-rows");
      document.body.dataset.fresh = "1";
    }
  }

  function start() {
    readAddress();
    const input = $("search");
    input.value = view.q;
    let timer = null;
    const searchNow = () => {
      clearTimeout(timer);
      timer = null;
      if (input.value === view.q) return;
      view.q = input.value.slice(0, 256);
      view.page = 0;
      writeAddress();
      load();
    };
    input.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(searchNow, SEARCH_DELAY_MS);
    });
    $("search-form").addEventListener("submit", (event) => {
      event.preventDefault();
      searchNow();
    });
    for (const a of document.querySelectorAll("#counts .count")) {
      a.addEventListener("click", (event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        view.state = a.dataset.filter === view.state ? "" : a.dataset.filter;
        view.page = 0;
        writeAddress();
        load();
      });
    }
    const turn = (delta) => {
      view.page = Math.max(0, view.page + delta);
      writeAddress();
      load().then(() => $("fleet").scrollIntoView({block: "start"}));
    };
    $("prev").addEventListener("click", () => turn(-1));
    $("next").addEventListener("click", () => turn(1));
    window.addEventListener("popstate", () => {
      readAddress();
      input.value = view.q;
      load();
    });
    refresh = D.every(load, $("next-refresh"));
  }

  let refresh = null;
  // For tests and the console: read the fleet again now.
  window.tavrinFleet = {refresh: () => refresh && refresh(), view: () => Object.assign({}, view)};

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
