// The organisers' live view: the box's overview every two seconds, drawn
// here; the token typed once, kept for this tab only, and sent as a header.
"use strict";

(function () {
  const token_name = "ballotbox-organiser-token";
  const poll_ms = 2000;
  const svg = "http://www.w3.org/2000/svg";
  const state = { overview: null, offset_ms: 0, timer: 0, busy: false };

  const $ = (id) => document.getElementById(id);
  const token = () => sessionStorage.getItem(token_name) || "";

  function text(id, value) {
    $(id).textContent = String(value);
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // The store's clock, as far as this tab can tell it.
  function store_now_ms() {
    return Date.now() + state.offset_ms;
  }

  function ask_for_token(note) {
    sessionStorage.removeItem(token_name);
    clearTimeout(state.timer);
    $("view").hidden = true;
    $("sign-in").hidden = false;
    text("sign-in-note", note || "");
    $("token").value = "";
    $("token").focus();
  }

  function problem(message) {
    $("problem").hidden = !message;
    text("problem", message || "");
  }

  async function call(method, path) {
    const answer = await fetch(path, {
      method: method,
      headers: { Authorization: "Bearer " + token() },
      cache: "no-store",
      credentials: "omit",
      referrerPolicy: "no-referrer",
    });
    let body = {};
    try {
      body = await answer.json();
    } catch (e) {
      body = {};
    }
    if (answer.status === 401 || (answer.status === 403 && body.error === "wrong_token")) {
      ask_for_token(body.message || "The box did not take this token.");
      return null;
    }
    if (!answer.ok) {
      problem(body.message || "The box answered " + answer.status + ".");
      return null;
    }
    problem("");
    return body;
  }

  function local_time(seconds) {
    return new Date(seconds * 1000).toLocaleString();
  }

  function duration(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const two = (n) => String(n).padStart(2, "0");
    return (h > 0 ? h + ":" + two(m) : String(m)) + ":" + two(s);
  }

  // What changes by the second between two overviews: the countdown, the ages.
  function tick() {
    const o = state.overview;
    if (!o) return;
    const now_s = store_now_ms() / 1000;
    const v = o.voting;
    let countdown = "";
    if (v.opens !== null && now_s < v.opens) countdown = "opens in " + duration(v.opens - now_s);
    else if (v.closes !== null && now_s < v.closes) countdown = "closes in " + duration(v.closes - now_s);
    text("countdown", countdown);
    for (const row of $("boxes").tBodies[0].rows) {
      const age = (store_now_ms() * 1e6 - Number(row.dataset.seen)) / 1e9;
      const silent = age > o.silent_after_s;
      row.cells[2].textContent = (silent ? "silent, " : "") + Math.max(0, Math.round(age)) + " s ago";
      row.cells[2].classList.toggle("silent", silent);
    }
  }

  function plot(o) {
    const area = $("plot");
    clear(area);
    const now_minute = Math.floor(o.now_ns / 60e9);
    let first = now_minute - 29;
    for (const m of o.taken_by_minute) first = Math.min(first, m.minute);
    const minutes = now_minute - first + 1;
    // At most 120 bars: a long party's minutes are grouped.
    const per_bar = Math.max(1, Math.ceil(minutes / 120));
    const bars = Math.ceil(minutes / per_bar);
    const counts = new Array(bars).fill(0);
    for (const m of o.taken_by_minute) {
      const i = Math.floor((m.minute - first) / per_bar);
      if (i >= 0 && i < bars) counts[i] += m.count / per_bar;
    }
    const top = Math.max(1, ...counts);
    const width = 600, height = 160, left = 36, bottom = 18;
    const bar_width = (width - left) / bars;
    const add = (name, attributes, content) => {
      const node = document.createElementNS(svg, name);
      for (const [k, val] of Object.entries(attributes)) node.setAttribute(k, String(val));
      if (content !== undefined) node.textContent = content;
      area.appendChild(node);
      return node;
    };
    counts.forEach((c, i) => {
      const h = ((height - bottom - 6) * c) / top;
      const bar = add("rect", { class: "bar", x: left + i * bar_width, y: height - bottom - h,
                                width: Math.max(1, bar_width - 1), height: h });
      const title = document.createElementNS(svg, "title");
      title.textContent = c.toFixed(1) + " a minute";
      bar.appendChild(title);
    });
    add("line", { class: "axis", x1: left, y1: height - bottom, x2: width, y2: height - bottom });
    add("line", { class: "axis", x1: left, y1: 0, x2: left, y2: height - bottom });
    add("text", { x: 2, y: 12 }, top.toFixed(top < 10 ? 1 : 0));
    add("text", { x: 2, y: height - bottom }, "0");
    const clock = (minute) => new Date(minute * 60000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    add("text", { x: left, y: height - 4 }, clock(first));
    add("text", { x: width - 32, y: height - 4 }, clock(now_minute));
  }

  function show(o) {
    state.overview = o;
    state.offset_ms = o.now_ns / 1e6 - Date.now();
    const v = o.voting;
    const words = { open: "Open", not_open: "Not open yet", closed: "Closed" };
    text("voting-state", words[v.state] || v.state);
    $("voting-state").className = "state " + v.state;
    text("voting-times", "Opens " + (v.opens === null ? "any time" : local_time(v.opens)) +
         ", closes " + (v.closes === null ? "never" : local_time(v.closes)) + ".");
    text("keys", o.keys + " (" + o.remote_keys + " remote, " + o.revoked_keys + " withdrawn)");
    text("keys-used", o.keys_used);
    text("ballots", o.ballots + " (" + o.remote_ballots + " from afar)");
    text("submissions", o.submissions + ", " + o.submissions_last_hour + " in the last hour");
    const now_minute = Math.floor(o.now_ns / 60e9);
    let recent = 0;
    for (const m of o.taken_by_minute) if (m.minute > now_minute - 5) recent += m.count;
    text("rate", (recent / 5).toFixed(1) + " ballots a minute");
    text("unavailable", o.unavailable);

    const refusals = $("refusals").tBodies[0];
    clear(refusals);
    const reasons = Object.keys(o.refusals).sort((a, b) => o.refusals[b] - o.refusals[a] || a.localeCompare(b));
    if (reasons.length === 0) {
      const row = refusals.insertRow();
      row.insertCell().textContent = "none yet";
      row.insertCell().textContent = "0";
    }
    for (const reason of reasons) {
      const row = refusals.insertRow();
      row.dataset.reason = reason;
      row.insertCell().textContent = reason;
      row.insertCell().textContent = String(o.refusals[reason]);
    }

    const boxes = $("boxes").tBodies[0];
    clear(boxes);
    for (const b of o.boxes) {
      const row = boxes.insertRow();
      row.dataset.box = b.box;
      row.dataset.seen = String(b.seen_ns);
      row.insertCell().textContent = b.box;
      row.insertCell().textContent = "pid " + b.pid + ", since " + local_time(b.started);
      row.insertCell();
    }
    plot(o);
    tick();
    text("updated", new Date().toLocaleTimeString());
  }

  async function refresh() {
    clearTimeout(state.timer);
    if (!token()) return;
    try {
      const o = await call("GET", "/api/overview");
      if (o) show(o);
    } catch (e) {
      problem("The box does not answer: " + e.message);
    }
    if (token()) state.timer = setTimeout(refresh, poll_ms);
  }

  async function change(path) {
    if (state.busy) return;
    state.busy = true;
    try {
      await call("POST", path);
    } catch (e) {
      problem("The box does not answer: " + e.message);
    }
    state.busy = false;
    refresh();
  }

  function start() {
    $("sign-in").hidden = true;
    $("view").hidden = false;
    refresh();
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("sign-in").addEventListener("submit", (event) => {
      event.preventDefault();
      const typed = $("token").value.trim();
      $("token").value = "";
      if (!typed) return;
      sessionStorage.setItem(token_name, typed);
      start();
    });
    $("open-voting").addEventListener("click", () => change("/api/open"));
    $("close-voting").addEventListener("click", () => {
      if (window.confirm("Close voting now? The box takes no more ballots once it is closed."))
        change("/api/close");
    });
    $("forget-token").addEventListener("click", () => ask_for_token("The token is forgotten in this tab."));
    setInterval(tick, 1000);
    if (token()) start();
    else ask_for_token("");
  });
})();
