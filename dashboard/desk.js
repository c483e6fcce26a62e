// desk.js -- what the desk's two pages (fleet.html, appliance.html) share:
// reading the exporter's JSON, the store's state in the header, and how
// times, states and names read.
//
// Everything from the store (names, versions, alert names) is set as text
// (textContent) or as an attribute value, never as markup, and a name goes
// into an address only through encodeURIComponent.
"use strict";

window.TavrinDesk = (function () {
  const REFRESH_S = 30;
  const MAX_TEXT = 200;

  const STATES = {
    healthy: "healthy",
    unreachable: "unreachable",
    music_down: "music service down",
    losing_packets: "losing packets",
    disk_nearly_full: "disk nearly full",
    alerts_firing: "alerts firing",
  };

  // Control characters made visible (U+2400 ...), the rest cut to MAX_TEXT:
  // a name or version shows what it holds, and cannot bend the line.
  function visible(s) {
    const shown = String(s).replace(/[\u0000-\u001f\u007f]/g,
      (c) => c === "\u007f" ? "\u2421" : String.fromCharCode(0x2400 + c.charCodeAt(0)));
    return shown.length > MAX_TEXT ? shown.slice(0, MAX_TEXT) + "…" : shown;
  }

  function setText(el, text, title) {
    if (el.textContent !== text) el.textContent = text;
    if (title !== undefined) el.title = title;
  }

  function two(n) { return (n < 10 ? "0" : "") + n; }

  function clock(seconds) {
    const d = new Date(seconds * 1000);
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function dateTime(seconds) {
    const d = new Date(seconds * 1000);
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + clock(seconds);
  }

  // "12 s ago", "4 min ago", "3 h ago", "2 days ago".
  function ago(seconds, now) {
    const s = Math.max(0, Math.round((now === undefined ? Date.now() / 1000 : now) - seconds));
    if (s < 120) return s + " s ago";
    if (s < 7200) return Math.round(s / 60) + " min ago";
    if (s < 172800) return Math.round(s / 3600) + " h ago";
    return Math.round(s / 86400) + " days ago";
  }

  function duration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 120) return s + " s";
    if (s < 7200) return Math.round(s / 60) + " min";
    if (s < 172800) return (s / 3600).toFixed(1) + " h";
    return (s / 86400).toFixed(1) + " days";
  }

  // GET url as JSON: {ok, status, data, error}. An exporter that does not
  // answer, answers without JSON or refuses the password is an error too.
  async function fetchJson(url) {
    let response;
    try {
      response = await fetch(url, {cache: "no-store", credentials: "same-origin"});
    } catch (e) {
      return {ok: false, status: 0, error: "the exporter does not answer"};
    }
    let data = null;
    try { data = await response.json(); } catch (e) { data = null; }
    if (data === null || typeof data !== "object") {
      return {ok: false, status: response.status,
              error: "the exporter answered " + response.status + " without data"};
    }
    return {ok: response.ok, status: response.status, data: data,
            error: response.ok ? "" : typeof data.error === "string" ? data.error : ""};
  }

  // The header's line about the store: its state in data-state ("ok",
  // "unreachable", "slow", "refused", "garbage", or "exporter" when the
  // exporter itself failed) and a sentence.
  function showStore(el, answer, asOf) {
    let state, text;
    if (!answer.data || !answer.data.store) {
      state = "exporter";
      text = answer.error || "no answer";
    } else {
      const store = answer.data.store;
      state = store.state;
      if (state === "ok") {
        const ms = Math.round((answer.data.store_seconds || 0) * 1000);
        text = "the store answered in " + ms + " ms";
      } else {
        const what = {unreachable: "the store cannot be reached", slow: "the store is too slow",
                      refused: "the store refused the query", garbage: "the store answers garbage"};
        text = (what[state] || "the store failed") + ": " + visible(store.reason || "") +
               (asOf ? "; showing what it said at " + clock(asOf) : "");
      }
    }
    el.dataset.state = state;
    document.body.dataset.store = state;
    setText(el, text, text);
  }

  // Calls work now and then every REFRESH_S seconds, showing the time left in
  // el; work returns a promise. The page's place (scroll, page, search) is
  // the page's own: refreshing touches only the values.
  function every(work, el) {
    let next = 0;
    async function run() {
      next = Infinity;
      try { await work(); } finally { next = Date.now() + REFRESH_S * 1000; }
    }
    setInterval(() => {
      if (next === Infinity) return;
      const left = Math.max(0, Math.ceil((next - Date.now()) / 1000));
      if (el) setText(el, left + " s");
      if (Date.now() >= next) run();
    }, 250);
    run();
    return run;  // to refresh now
  }

  return {REFRESH_S, STATES, visible, setText, clock, dateTime, ago, duration, fetchJson,
          showStore, every};
})();
