// Saved progress in the browser's store: the drafts per key and tab, with the
// page and entry the voter was on, and the receipt each key's ballot in the
// box was got with here. Shared with the other vote files as starfieldPage.vote
// (the store's names, its readers and the visit's state), with the page as
// part of starfieldPage.ballots.
//
// A draft (the ballot as the shell would write it now) is kept in the
// browser's store under the key it belongs to, hashed, and the tab that made
// it: two tabs never write over or delete each other's, and a visitor with
// another key never sees it. It goes only once the box has given a receipt
// for it, or when the voter discards it; a new tab is offered the key's
// newest, unless a ballot handed in from here since is newer.
(function () {
'use strict';
var page = window.starfieldPage = window.starfieldPage || {};
var vote = page.vote = page.vote || {};
var ballots = page.ballots = page.ballots || {};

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

// The ballot box, when one serves the page (box.list is its entry list);
// keyId names the key of this visit, 'local' when there is no box.
var box = { list: null, key: null, keyId: null };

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
  var onTheWay = vote.pendingBallots().map(function (p) { return p.slot; });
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

vote.names = names;
vote.readJSON = readJSON;
vote.writeJSON = writeJSON;
vote.randomId = randomId;
vote.box = box;
vote.draft = draft;
vote.keyReceipt = keyReceipt;
vote.setKeyReceipt = setKeyReceipt;
vote.storeDraft = storeDraft;
vote.unmarkWritten = unmarkWritten;

ballots.takeDraft = takeDraft;
ballots.progress = progress;
ballots.place = place;
ballots.beginRun = beginRun;
ballots.draft = function () { return draft.bytes ? { name: draft.name, bytes: draft.bytes } : null; };
ballots.unsaved = function () { return draft.touched && !!draft.bytes; };
ballots.flushDraft = flushDraft;
ballots.discardDraft = discardDraft;
ballots.bytesToBase64 = bytesToBase64;
ballots.base64ToBytes = base64ToBytes;
})();
