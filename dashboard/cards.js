// cards.js -- one appliance at a glance: the cards (music service, uptime,
// software, disk, pings, load, tasks) and how each value reads. Shared by the
// live dashboard (index.html, from the appliance's own documents) and the
// desk's appliance page (appliance.html, from the store's latest values, which
// the exporter hands over in the statistics document's shape).
//
// Also what both pages' graphs share: colours from the style sheet, a
// graph's width, and following the window's size and colour scheme.
//
// Values reach the page only as text (textContent) and attribute values,
// never as markup. A classic script with one global, TavrinCards, rather
// than an ES module: the live dashboard also works opened from a file, where
// Chromium refuses to load modules.
"use strict";

window.TavrinCards = (function () {
  const MAX_TEXT = 200;  // characters of a string shown; the rest is cut
  const PEERS = ["gateway", "hubstation", "internet"];

  const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const measured = (v) => typeof v === "number" && Number.isFinite(v) && v !== -1;

  function cut(s) {
    return s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) + "… (" + s.length + " characters)" : s;
  }

  // The short form for the cards: at most three decimals.
  function shortNumber(n) {
    if (!Number.isFinite(n)) return String(n);
    const a = Math.abs(n);
    if (a >= 1e9 || (a > 0 && a < 0.001)) return n.toExponential(3).replace(/\.?0+e/, "e");
    return String(Number(n.toFixed(3)));
  }

  // A value as text; exact says whether numbers keep every digit.
  // Returns [text, kind] where kind names the class of the text.
  function describe(v, exact) {
    if (v === undefined) return ["—", "missing"];
    if (v === -1) return ["not measured", "failed"];
    if (typeof v === "number") return [exact ? String(v) : shortNumber(v), "number"];
    if (typeof v === "string") return v === "" ? ["(empty)", "empty"] : [cut(v), "string"];
    if (typeof v === "boolean") return [String(v), "boolean"];
    let json;
    try { json = JSON.stringify(v); } catch (e) { json = String(v); }
    return [cut(json), "other"];
  }

  function show(el, v, exact) {
    const [text, kind] = describe(v, exact);
    if (el.textContent !== text) el.textContent = text;
    el.dataset.kind = kind;
    el.title = typeof v === "string" && v.length > MAX_TEXT ? v.slice(0, 4000) : text;
  }

  // --- the cards' markup, made once -------------------------------------------

  // el("dd", {id: "x", glance: true}, children...): an element with an id,
  // classes, data-glance, other attributes and children (text is text).
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    const p = props || {};
    if (p.id) e.id = p.id;
    if (p.cls) e.className = p.cls;
    if (p.glance) e.setAttribute("data-glance", "");
    for (const [k, v] of Object.entries(p.attrs || {})) e.setAttribute(k, v);
    for (const c of children) e.append(typeof c === "string" ? document.createTextNode(c) : c);
    return e;
  }

  // A definition list of [term, id] pairs, each value "—" until shown.
  function pairs(cls, list) {
    const dl = el("dl", {cls: cls});
    for (const [term, id] of list) dl.append(el("dt", null, term), el("dd", {id: id, glance: true}, "—"));
    return dl;
  }

  function card(id, title, wide, ...body) {
    return el("article", {id: id, cls: wide ? "card wide" : "card"}, el("h2", null, title), ...body);
  }

  // Builds the cards into container, with the element ids the pages (and
  // their tests) read.
  function build(container) {
    const service = el("span", {id: "service", glance: true, attrs: {"data-state": "unknown"}}, "—");
    const peers = el("div", {cls: "peers"});
    for (const [peer, title] of [["gateway", "Gateway"], ["hubstation", "Hubstation"],
                                 ["internet", "Internet"]]) {
      peers.append(el("section", {cls: "peer", attrs: {"data-peer": peer}}, el("h3", null, title),
        pairs("quad", [["loss %", "ping-" + peer + "-loss"], ["avg ms", "ping-" + peer + "-avg"],
                       ["min ms", "ping-" + peer + "-min"], ["max ms", "ping-" + peer + "-max"]])));
    }
    container.replaceChildren(
      card("card-service", "Music service", false,
           el("p", {cls: "big"}, el("span", {cls: "dot"}), service)),
      card("card-uptime", "Uptime", false, el("p", {cls: "big"}, el("span", {id: "uptime", glance: true}, "—"))),
      card("card-version", "Software", false,
           pairs("pairs", [["version", "version"], ["update level", "updatelevel"]])),
      card("card-disk", "Disk", false,
           pairs("pairs", [["used GiB", "disk-used"], ["free GiB", "disk-free"]]),
           el("div", {cls: "bar", attrs: {role: "img", "aria-label": "share of the disk in use"}},
              el("div", {id: "disk-bar"}))),
      card("card-pings", "Pings", true, peers),
      card("card-load", "Load", false,
           pairs("quad", [["1 min", "load-1"], ["5 min", "load-5"], ["15 min", "load-15"], ["cores", "cores"]])),
      card("card-tasks", "Tasks", false,
           pairs("quad", [["total", "tasks-total"], ["running", "tasks-running"],
                          ["sleeping", "tasks-sleeping"], ["zombie", "tasks-zombie"]])));
  }

  // --- the cards' values ----------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  // Shows what get(path) gives for each card's member (path as
  // ["system", "cpu", "Avg1"]): undefined while missing, -1 when the
  // appliance could not measure it.
  function render(get) {
    const service = get(["system", "serviceTMS"]);
    const serviceEl = $("service");
    if (service === true || service === false) {
      serviceEl.textContent = service ? "up" : "down";
      serviceEl.dataset.kind = "boolean";
      serviceEl.title = serviceEl.textContent;
    } else {
      show(serviceEl, service, false);
    }
    serviceEl.dataset.state = service === true ? "up" : service === false ? "down" : "unknown";

    for (const peer of PEERS) {
      for (const [member, id] of [["Loss", "loss"], ["Avg", "avg"], ["Min", "min"], ["Max", "max"]]) {
        show($("ping-" + peer + "-" + id), get(["network", peer, member]), false);
      }
    }

    const cpu = ["system", "cpu"];
    for (const [member, id] of [["Avg1", "load-1"], ["Avg5", "load-5"], ["Avg15", "load-15"],
                                ["Cores", "cores"], ["Tasks_Total", "tasks-total"],
                                ["Tasks_Running", "tasks-running"], ["Tasks_Sleeping", "tasks-sleeping"],
                                ["Tasks_Zombie", "tasks-zombie"]]) {
      show($(id), get(cpu.concat(member)), false);
    }

    const uptime = get(cpu.concat("Uptime"));
    const uptimeEl = $("uptime");
    if (measured(uptime) && uptime >= 0 && uptime < 1e15) {
      const days = Math.floor(uptime / 86400);
      const hours = Math.floor((uptime % 86400) / 3600);
      uptimeEl.textContent = days + (days === 1 ? " day " : " days ") + hours +
        (hours === 1 ? " hour" : " hours");
      uptimeEl.dataset.kind = "number";
      uptimeEl.dataset.seconds = String(uptime);
      uptimeEl.title = uptime + " s";
    } else {
      show(uptimeEl, uptime, false);
      delete uptimeEl.dataset.seconds;
    }

    const used = get(["system", "disk", "Used"]);
    const free = get(["system", "disk", "Free"]);
    show($("disk-used"), used, false);
    show($("disk-free"), free, false);
    const share = measured(used) && measured(free) && used >= 0 && free >= 0 && used + free > 0
      ? used / (used + free) : 0;
    $("disk-bar").style.width = (share * 100).toFixed(1) + "%";

    show($("version"), get(["services", "version"]), false);
    show($("updatelevel"), get(["services", "updatelevel"]), false);
  }

  // A getter over one document for render: inside a member that holds the
  // failure value, every part is not measured.
  function getter(doc) {
    return (path) => {
      let v = doc;
      for (const key of path) {
        if (v === -1) return -1;
        if (!isObject(v) || !has(v, key)) return undefined;
        v = v[key];
      }
      return v;
    };
  }

  // --- what the graphs share ---------------------------------------------------

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function chartWidth(el) {
    return Math.max(200, Math.floor(el.clientWidth));
  }

  // Calls resize once a frame at most while box changes size, and redraw
  // when the system's colour scheme changes.
  function follow(box, resize, redraw) {
    if (window.ResizeObserver) {
      let pending = false;
      new ResizeObserver(() => {
        if (pending) return;
        pending = true;
        requestAnimationFrame(() => { pending = false; resize(); });
      }).observe(box);
    }
    const scheme = window.matchMedia("(prefers-color-scheme: dark)");
    if (scheme.addEventListener) scheme.addEventListener("change", redraw);
  }

  return {build, render, getter, describe, show, cut, measured, isObject, has, PEERS,
          cssVar, chartWidth, follow};
})();
