// The vote key, the drafts and the hand-in, shared with the rest of the page
// as starfieldPage.ballots.
//
// A draft (the ballot as the shell would write it now) is kept in the
// browser's store under the key it belongs to, hashed, and the tab that made
// it: two tabs never write over or delete each other's, and a visitor with
// another key never sees it. It goes only once the box has given a receipt
// for it, or when the voter discards it; a new tab is offered the key's
// newest, unless a ballot handed in from here since is newer. The key
// itself stays in this tab (session storage) while it is needed, and on the
// computer only when the voter asks.
(function () {
'use strict';
var page = window.starfieldPage = window.starfieldPage || {};

var names = {
  tab: 'starfield.tab_id',               // session: this tab's own id
  tabKey: 'starfield.tab_key',           // session: the key of the vote going on here, for a reload
  pendingKeys: 'starfield.pending_keys', // session: {keyId: key} of this tab's ballots on their way
  remembered: 'starfield.remembered_key',// the key, only when the voter asked to be remembered
  pending: 'starfield.box_pending',      // [{id, keyId, name, data, kept, basedOn, slot, question}]
  receipts: 'starfield.box_receipts',    // [{receipt, name, at, keyId}], newest first
  keyReceipts: 'starfield.key_receipts', // {keyId: {receipt, at}}: the key's ballot in the box, got here at
  draft: 'starfield.draft.'              // + keyId + '.' + tabId: {name, data, at, written}
};
localStorage.removeItem('starfield.box_key'); // an older page kept the key here, in clear

function readJSON(storage, name, fallback) {
  try {
    var value = JSON.parse(storage.getItem(name));
    return value === null || value === undefined ? fallback : value;
  } catch (e) {
    return fallback;
  }
}

function writeJSON(storage, name, value) {
  try {
    storage.setItem(name, JSON.stringify(value));
    return true;
  } catch (e) {
    page.show('the browser\'s store would not take ' + name + ': ' + e.message + '; do not close the page');
    return false;
  }
}

function bytesToBase64(bytes) {
  var text = '';
  for (var i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function base64ToBytes(text) {
  return Uint8Array.from(atob(text), function (c) { return c.charCodeAt(0); });
}

function randomId() {
  return bytesToBase64(crypto.getRandomValues(new Uint8Array(18))).replace(/\+/g, '-').replace(/\//g, '_');
}

function newTabId() {
  var id = randomId().substring(0, 12);
  sessionStorage.setItem(names.tab, id);
  return id;
}

var tabId = sessionStorage.getItem(names.tab) || newTabId();

// What the page names a key by in its store: a hash of it as the box reads
// it (case and dashes aside). A page served over plain HTTP on a network has
// no SubtleCrypto: a 64-bit FNV-1a then, which still keeps the key out of sight.
function keyIdOf(key) {
  var text = 'starfield vote key ' + key.trim().toUpperCase().replace(/[\s-]/g, '');
  var bytes = new TextEncoder().encode(text);
  var hex = function (array) {
    return Array.from(array, function (b) { return (b + 0x100).toString(16).substring(1); }).join('');
  };
  if (window.crypto && crypto.subtle)
    return crypto.subtle.digest('SHA-256', bytes).then(function (d) { return hex(new Uint8Array(d).subarray(0, 16)); });
  var high = 0xcbf29ce4, low = 0x84222325;
  for (var b of bytes) {
    low ^= b;
    // Multiplied by the 64-bit FNV prime, 2^40 + 0x1b3, in two 32-bit halves.
    var lowProduct = low * 0x1b3;
    var carry = Math.floor(lowProduct / 0x100000000);
    high = (high * 0x1b3 + (low << 8) + carry) >>> 0;
    low = lowProduct >>> 0;
  }
  return Promise.resolve(hex([high >>> 24, high >>> 16 & 255, high >>> 8 & 255, high & 255,
    low >>> 24, low >>> 16 & 255, low >>> 8 & 255, low & 255]));
}

// The ballot box, when one serves the page (box.list is its entry list);
// keyId names the key of this visit, 'local' when there is no box.
var box = { list: null, key: null, keyId: null };
var knownKeys = readJSON(sessionStorage, names.pendingKeys, {}); // keyId: key, for the hand-ins
var unstored = []; // pending ballots the browser's store would not take
var handing = false;
var retryTimer = 0;
var retryDelay = 0;

// ---- Drafts ----

// The draft of this tab's vote, and the slot it is kept in.
var draft = { slot: null, name: null, bytes: null, touched: false, timer: 0, place: null };

function slotsOf(keyId) {
  var prefix = names.draft + keyId + '.';
  var slots = [];
  for (var i = 0; i < localStorage.length; ++i) {
    var name = localStorage.key(i);
    if (name && name.startsWith(prefix)) {
      var value = readJSON(localStorage, name, null);
      if (value && value.data) {
        value.slot = name;
        slots.push(value);
      }
    }
  }
  return slots;
}

function pendingBallots() {
  var stored = readJSON(localStorage, names.pending, []);
  var ids = stored.map(function (p) { return p.id; });
  return stored.concat(unstored.filter(function (p) { return ids.indexOf(p.id) < 0; }));
}

function keyReceipt(keyId) {
  var known = readJSON(localStorage, names.keyReceipts, {})[keyId];
  return known && known.receipt ? known : { receipt: '', at: 0 };
}

function setKeyReceipt(keyId, receipt, at) {
  var known = readJSON(localStorage, names.keyReceipts, {});
  known[keyId] = { receipt: receipt, at: at };
  writeJSON(localStorage, names.keyReceipts, known);
}

// The key's newest draft, this tab's or another's, but none on its way to
// the box. Another's is copied to this tab's slot, a new one if this tab
// has a draft of its own already, so that neither is lost.
function takeDraft() {
  var keyId = box.keyId;
  draft.slot = names.draft + keyId + '.' + tabId;
  draft.name = null;
  draft.bytes = null;
  var onTheWay = pendingBallots().map(function (p) { return p.slot; });
  var handedIn = keyReceipt(keyId).at;
  var free = slotsOf(keyId).filter(function (s) {
    return !(s.written && onTheWay.indexOf(s.slot) >= 0) && (s.slot === draft.slot || s.at > handedIn);
  });
  if (!free.length) return null;
  var chosen = free.reduce(function (a, b) { return b.at > a.at ? b : a; });
  draft.name = chosen.name;
  draft.bytes = base64ToBytes(chosen.data);
  draft.place = chosen.place || null;
  if (chosen.slot !== draft.slot) {
    if (localStorage.getItem(draft.slot) !== null) {
      tabId = newTabId();
      draft.slot = names.draft + keyId + '.' + tabId;
    }
    storeDraft(chosen.at); // a reload of this tab finds it in its own slot
  }
  return { name: draft.name, bytes: draft.bytes, place: draft.place };
}

function storeDraft(at, written) {
  clearTimeout(draft.timer);
  draft.timer = 0;
  if (!draft.bytes || !draft.slot) return;
  var value = { name: draft.name, data: bytesToBase64(draft.bytes), at: at || Date.now() };
  if (draft.place) value.place = draft.place; // the page and entry the voter was on
  if (written) value.written = written;
  writeJSON(localStorage, draft.slot, value);
}

function unmarkWritten(slot) {
  var value = slot && readJSON(localStorage, slot, null);
  if (value && value.written) {
    delete value.written;
    writeJSON(localStorage, slot, value);
  }
}

// The shell's ballot as it would write it now, kept soon after each change
// and at once when the page goes.
function progress(name, bytes) {
  draft.name = name;
  draft.bytes = bytes;
  draft.touched = true;
  clearTimeout(draft.timer);
  draft.timer = setTimeout(storeDraft, 300);
}

// Where in the shell the voter is (page, entry), kept beside the draft so
// that a vote gone on with comes back there; not a change of the ballot.
function place(where) {
  if (where.entry === undefined && draft.place) where.entry = draft.place.entry;
  if (draft.place && draft.place.mode === where.mode && draft.place.entry === where.entry) return;
  draft.place = where;
  if (draft.bytes && !draft.timer) draft.timer = setTimeout(storeDraft, 300);
}

function flushDraft() {
  if (draft.timer) storeDraft();
}

window.addEventListener('pagehide', flushDraft);
document.addEventListener('visibilitychange', function () {
  if (document.visibilityState === 'hidden') flushDraft();
});

// A new run of the shell: its draft so far is the one it was given, if any.
function beginRun(resumed) {
  draft.touched = false;
  if (!resumed) {
    draft.name = null;
    draft.bytes = null;
    draft.place = null;
  }
}

function discardDraft() {
  clearTimeout(draft.timer);
  draft.timer = 0;
  if (draft.slot) localStorage.removeItem(draft.slot);
  draft.name = null;
  draft.bytes = null;
}

// ---- The key ----

function rememberedKey() {
  return localStorage.getItem(names.remembered);
}

function showForgetKey() {
  document.getElementById('forget-key').hidden = !rememberedKey();
}

document.getElementById('forget-key').addEventListener('click', function () {
  localStorage.removeItem(names.remembered);
  showForgetKey();
  page.layout();
});

function keepKnownKey(keyId, key) {
  knownKeys[keyId] = key;
}

// The keys this tab's ballots on their way need, and only those.
function storePendingKeys() {
  var needed = {};
  for (var p of pendingBallots())
    if (knownKeys[p.keyId]) needed[p.keyId] = knownKeys[p.keyId];
  if (Object.keys(needed).length) writeJSON(sessionStorage, names.pendingKeys, needed);
  else sessionStorage.removeItem(names.pendingKeys);
}

// The key from the voter's link (#key=, or ?key= of sheets printed before),
// or of the vote going on in this tab, or remembered, or asked for; checked
// by the box before the shell starts. The link's key leaves the address bar,
// and with it the history, at once.
function keyFromLink() {
  var search = new URLSearchParams(location.search);
  var hash = new URLSearchParams(location.hash.substring(1));
  var key = hash.get('key') || search.get('key');
  if (search.has('key') || hash.has('key')) {
    search.delete('key');
    hash.delete('key');
    var rest = search.toString();
    var fragment = hash.toString();
    history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + (fragment ? '#' + fragment : ''));
  }
  return key;
}

var linkKey = keyFromLink();
// A key given in the address bar of a page already open: the page starts
// again with it.
window.addEventListener('hashchange', function () {
  var key = keyFromLink();
  if (key) {
    sessionStorage.setItem(names.tabKey, key);
    location.reload();
  }
});

function withKey(then, given) {
  var ask = document.getElementById('key-ask');
  var form = document.getElementById('key-form');
  var field = document.getElementById('vote-key');
  var go = document.getElementById('key-go');
  var remember = document.getElementById('remember-key');
  var problem = document.getElementById('key-problem');
  showForgetKey();
  function askAgain(sentence) {
    ask.hidden = false;
    problem.textContent = sentence;
    field.setAttribute('aria-invalid', sentence ? 'true' : 'false');
    go.disabled = false;
    field.focus();
    field.select();
  }
  function check(key, typed) {
    go.disabled = true;
    field.value = key;
    askBox('api/key', { 'X-Vote-Key': keyHeader(key) }, '').then(function (reply) {
      if (reply.status !== 200 || reply.answer.key !== 'valid') {
        if (rememberedKey() === key) localStorage.removeItem(names.remembered);
        sessionStorage.removeItem(names.tabKey);
        askAgain(boxSentence(reply));
        return;
      }
      key = key.trim();
      keyIdOf(key).then(function (keyId) {
        box.key = key;
        box.keyId = keyId;
        keepKnownKey(keyId, key);
        sessionStorage.setItem(names.tabKey, key);
        if (typed && remember.checked) localStorage.setItem(names.remembered, key);
        showForgetKey();
        // A new device learns what its ballots are based on.
        if (!keyReceipt(keyId).receipt && reply.answer.receipt) setKeyReceipt(keyId, reply.answer.receipt, 0);
        field.value = '';
        remember.checked = false;
        ask.hidden = true;
        go.disabled = false;
        showReceipts();
        then();
        handInPending();
        askQuestions();
      });
    });
  }
  form.onsubmit = function (event) {
    event.preventDefault();
    if (!go.disabled) check(field.value, true);
  };
  given = given || linkKey || sessionStorage.getItem(names.tabKey) || rememberedKey();
  linkKey = null;
  if (given) check(given, false);
  else askAgain('');
}

// ---- The box ----

// A POST to the box: its status (0: not reached), its JSON, its Retry-After.
function askBox(path, headers, body) {
  var stop = new AbortController();
  var timer = setTimeout(function () { stop.abort(); }, 30000); // a box that never answers is away too
  return fetch(path, { method: 'POST', headers: headers, body: body, cache: 'no-store', signal: stop.signal })
    .then(function (r) {
      return r.text().then(function (text) {
        var answer = {};
        try { answer = JSON.parse(text) || {}; } catch (e) { /* not the box's own answer */ }
        return { status: r.status, answer: answer, retryAfter: Number(r.headers.get('Retry-After')) || 0 };
      });
    }).catch(function () {
      return { status: 0, answer: {}, retryAfter: 0 };
    }).finally(function () {
      clearTimeout(timer);
    });
}

// A header takes no character beyond Latin-1: such a key is no key, and
// the box says so in its own words.
function keyHeader(key) {
  return key.trim().replace(/[^\x20-\x7e]/g, '?');
}

function unreachable(reply) {
  return reply.status === 0 || reply.status === 429 || reply.status >= 500;
}

function boxSentence(reply) {
  if (reply.answer.message) return reply.answer.message;
  return reply.status === 0 ? 'The ballot box cannot be reached just now.' :
    'The ballot box answered ' + reply.status + '.';
}

function savePending(list) {
  var stored = list.filter(function (p) { return unstored.indexOf(p) < 0; });
  if (stored.length) return writeJSON(localStorage, names.pending, stored);
  localStorage.removeItem(names.pending);
  return true;
}

function keepPending(entry) {
  if (!writeJSON(localStorage, names.pending, readJSON(localStorage, names.pending, []).concat([entry])))
    unstored.push(entry);
  storePendingKeys();
}

function updatePending(entry) {
  var list = readJSON(localStorage, names.pending, []).map(function (p) { return p.id === entry.oldId ? entry : p; });
  delete entry.oldId;
  savePending(list);
}

function dropPending(id) {
  unstored = unstored.filter(function (p) { return p.id !== id; });
  savePending(readJSON(localStorage, names.pending, []).filter(function (p) { return p.id !== id; }));
  storePendingKeys();
}

// A ballot for the box: kept before it is first sent, so that a tab closed
// now loses nothing; it names the receipt this device knew for the key.
function handIn(name, bytes) {
  var entry = { id: randomId(), keyId: box.keyId, name: name, data: bytesToBase64(bytes), kept: Date.now(),
    basedOn: keyReceipt(box.keyId).receipt, slot: draft.slot };
  draft.name = name;
  draft.bytes = bytes;
  storeDraft(0, entry.id);
  keepPending(entry);
  showReceipts();
  handInPending(entry.id);
  return entry;
}

// One hand-in at a time, the oldest first, of those whose key this tab
// has; the box away (or busy) gets the same ballot again later, ever less
// often. A ballot the box holds a newer one for waits for the voter's word.
function handInPending(fresh) {
  clearTimeout(retryTimer);
  retryTimer = 0;
  if (handing || !box.list) return;
  var entry = pendingBallots().filter(function (p) { return knownKeys[p.keyId] && !p.question; })[0];
  if (!entry) return;
  handing = true;
  var headers = { 'X-Vote-Key': keyHeader(knownKeys[entry.keyId]), 'X-Submission-Id': entry.id,
    'Content-Type': 'application/octet-stream' };
  if (entry.basedOn) headers['X-Based-On'] = entry.basedOn;
  askBox('api/ballot', headers, base64ToBytes(entry.data)).then(function (reply) {
    handing = false;
    if (reply.status === 200 && reply.answer.receipt) {
      dropPending(entry.id);
      var receipts = readJSON(localStorage, names.receipts, []).filter(function (r) {
        return r.receipt !== reply.answer.receipt;
      });
      receipts.unshift({ receipt: reply.answer.receipt, name: entry.name, at: Date.now(), keyId: entry.keyId });
      writeJSON(localStorage, names.receipts, receipts.slice(0, 20));
      setKeyReceipt(entry.keyId, reply.answer.receipt, Date.now());
      // Its draft goes; another tab's stays, offered to no new tab unless newer.
      var slot = readJSON(localStorage, entry.slot, null);
      if (slot && slot.written === entry.id) localStorage.removeItem(entry.slot);
      if (entry.slot === draft.slot && !draft.touched) draft.bytes = null;
      retryDelay = 0;
      tellBallot('received', entry, reply);
    } else if (unreachable(reply)) {
      retryDelay = Math.min(30, retryDelay ? retryDelay * 2 : 1);
      var wait = Math.max(retryDelay * (0.75 + Math.random() / 2), Math.min(reply.retryAfter, 300));
      retryTimer = setTimeout(handInPending, wait * 1000);
      var mine = pendingBallots().filter(function (p) { return p.id === fresh; })[0];
      if (mine) tellBallot('kept', mine, reply); // the voter's own, told once
      showReceipts();
      return;
    } else if (reply.status === 409 && reply.answer.error === 'newer_ballot') {
      entry.oldId = entry.id;
      entry.question = { receipt: reply.answer.receipt || '', message: boxSentence(reply) };
      updatePending(entry);
      askQuestions();
    } else {
      dropPending(entry.id);
      unmarkWritten(entry.slot); // a draft again, to go on with or discard
      tellBallot('refused', entry, reply);
    }
    showReceipts();
    handInPending(fresh);
  });
}

window.addEventListener('online', function () {
  retryDelay = 0;
  handInPending();
});

// The box holds a newer ballot of this key than the one this ballot was
// made from: replaced only when the voter says so.
var asking = null;

function askQuestions() {
  if (asking) return;
  var entry = pendingBallots().filter(function (p) { return p.question && knownKeys[p.keyId]; })[0];
  if (!entry) return;
  asking = entry;
  var question = document.getElementById('box-question');
  document.getElementById('box-question-text').textContent = entry.question.message + ' The one kept here, ' +
    entry.name + ', was made on this device.';
  question.hidden = false;
  document.getElementById('box-question-keep').focus();
}

function answerQuestion(replace) {
  var entry = asking;
  asking = null;
  document.getElementById('box-question').hidden = true;
  if (replace) {
    // Another hand-in, not a retry of the refused one: a new submission id,
    // based on the ballot in the box now.
    entry.oldId = entry.id;
    entry.id = randomId();
    entry.basedOn = entry.question.receipt;
    delete entry.question;
    updatePending(entry);
    storePendingKeys();
    var slot = readJSON(localStorage, entry.slot, null);
    if (slot) {
      slot.written = entry.id;
      writeJSON(localStorage, entry.slot, slot);
    }
    handInPending(entry.id);
  } else {
    // What this device's next ballot is based on; the draft kept is not
    // older than it for that.
    setKeyReceipt(entry.keyId, entry.question.receipt, keyReceipt(entry.keyId).at);
    dropPending(entry.id);
    unmarkWritten(entry.slot);
    tellBallot('stays', entry, null);
  }
  showReceipts();
  askQuestions();
}

document.getElementById('box-question-replace').addEventListener('click', function () { answerQuestion(true); });
document.getElementById('box-question-keep').addEventListener('click', function () { answerQuestion(false); });

// ---- What the voter is told ----

function showReceipts() {
  var receipts = readJSON(localStorage, names.receipts, []);
  // Only the ballots of keys given here: another voter's are not named.
  var pending = pendingBallots().filter(function (p) { return knownKeys[p.keyId]; });
  var lines = [];
  if (pending.length)
    lines.push((pending.length === 1 ? 'One ballot is' : pending.length + ' ballots are') + ' kept here to be ' +
      'handed in to the ballot box: ' + pending.map(function (p) { return p.name; }).join(', ') + '.');
  if (receipts.length)
    lines.push('Receipts of the ballots handed in from this browser: ' + receipts.map(function (r) {
      return r.receipt + ' (' + r.name + ', ' + new Date(r.at).toLocaleString() + ')';
    }).join(', ') + '.');
  document.getElementById('box-receipts').textContent = lines.join(' ');
  var earlier = document.getElementById('key-earlier');
  earlier.hidden = !receipts.length;
  earlier.textContent = receipts.length ? 'The last ballot handed in from this browser was received: receipt ' +
    receipts[0].receipt + ' (' + receipts[0].name + ').' : '';
  page.layout();
}

// What became of a ballot, over the page: received with its receipt, kept
// for later, refused with the box's reason, or left as a draft.
function tellBallot(kind, entry, reply) {
  var news = document.getElementById('box-news');
  var title = document.getElementById('box-news-title');
  var receipt = document.getElementById('box-news-receipt');
  var text = document.getElementById('box-news-text');
  var again = document.getElementById('box-news-again');
  news.className = 'choice ' + (kind === 'stays' ? 'kept' : kind);
  receipt.hidden = kind !== 'received';
  // A key unknown or revoked, or a vote closed or not open: voting again cannot help.
  var hopeless = reply && /^(no_key|unknown_key|revoked_key|closed|not_open)$/.test(reply.answer.error || '');
  again.hidden = kind !== 'refused' || hopeless;
  var note = document.getElementById('kept-note');
  if (kind === 'received') {
    title.textContent = 'Your ballot ' + entry.name + ' was received';
    receipt.textContent = reply.answer.receipt;
    text.textContent = boxSentence(reply) + ' The receipt is kept in this browser too.';
    // What was said of this ballot before it went in no longer holds.
    note.textContent = 'Your ballot ' + entry.name + ' was received: receipt ' + reply.answer.receipt + '.';
  } else if (kind === 'kept') {
    title.textContent = 'Your ballot ' + entry.name + ' is kept, to be handed in';
    text.textContent = boxSentence(reply) + ' Your ballot is kept in this browser and handed in by itself as soon ' +
      'as the box takes it; if you close the page, it is handed in the next time the page is opened here with ' +
      'your key. You can also download it below.';
  } else if (kind === 'stays') {
    title.textContent = 'The ballot in the box stays';
    text.textContent = 'Your ballot ' + entry.name + ' was not handed in: it stays in this browser as a draft, ' +
      'to go on with the next time you vote here with your key, or to discard.';
  } else {
    title.textContent = 'The ballot box did not take your ballot ' + entry.name;
    text.textContent = boxSentence(reply) + (hopeless ? ' It cannot be handed in with this key; you can ' +
      'download it below.' : ' It is not handed in again by itself: vote again, or download it below.');
    note.textContent = '';
    again.onclick = function () {
      news.hidden = true;
      page.voteAgain(entry.keyId === box.keyId ? box.key : null);
    };
  }
  var wasHidden = news.hidden;
  news.hidden = false;
  if (wasHidden) document.getElementById('box-news-close').focus();
}

document.getElementById('box-news-close').addEventListener('click', function () {
  document.getElementById('box-news').hidden = true;
  var link = document.querySelector('#downloads a');
  if (!document.getElementById('key-ask').hidden) document.getElementById('vote-key').focus();
  else (link || document.getElementById('screen')).focus();
});

// The page's start with a box: its list, the keys it already knows (this
// tab's ballots on their way, the one remembered), and what they left.
function start(list) {
  box.list = list;
  if (!list) {
    box.keyId = 'local';
    return Promise.resolve();
  }
  var remembered = rememberedKey();
  // Ballots an older page left on their way kept their key in clear: they
  // go in under it from this tab, and the key leaves the store.
  var older = readJSON(localStorage, names.pending, []).filter(function (p) { return p.key && !p.keyId; });
  var moved = Promise.all(older.map(function (p) { return keyIdOf(p.key); })).then(function (ids) {
    if (!ids.length) return;
    var byId = {};
    older.forEach(function (p, i) {
      keepKnownKey(ids[i], p.key.trim());
      byId[p.id] = ids[i];
    });
    savePending(readJSON(localStorage, names.pending, []).map(function (p) {
      if (byId[p.id]) {
        p.keyId = byId[p.id];
        delete p.key;
      }
      return p;
    }));
    storePendingKeys();
  });
  return moved.then(function () {
    return remembered ? keyIdOf(remembered) : null;
  }).then(function (keyId) {
    if (keyId) keepKnownKey(keyId, remembered);
    showReceipts();
    handInPending(); // what an earlier visit left
    askQuestions();
  });
}

// The shell has ended: a fresh ballot goes to the box (or is done with,
// without a box); none means it was abandoned, and its draft stays.
function ballotEnded(fresh) {
  sessionStorage.removeItem(names.tabKey); // the next vote here gives its key again
  flushDraft();
  if (fresh) {
    if (box.list && box.key) {
      handIn(fresh.name, fresh.bytes);
    } else {
      discardDraft();
    }
    return 'written';
  }
  return draft.bytes ? 'abandoned' : 'none';
}

page.ballots = {
  box: box,
  start: start,
  withKey: withKey,
  takeDraft: takeDraft,
  progress: progress,
  place: place,
  beginRun: beginRun,
  draft: function () { return draft.bytes ? { name: draft.name, bytes: draft.bytes } : null; },
  unsaved: function () { return draft.touched && !!draft.bytes; },
  flushDraft: flushDraft,
  discardDraft: discardDraft,
  ballotEnded: ballotEnded,
  handIn: handIn,
  bytesToBase64: bytesToBase64,
  base64ToBytes: base64ToBytes
};
})();
