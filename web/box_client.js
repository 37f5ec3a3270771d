// The ballot box's client: the hand-in of a ballot with its own submission
// id and the receipt it was made from (X-Based-On), kept in the store until
// the box answers, sent again ever less often (or after Retry-After) while
// the box is away or busy; the 409 "newer ballot" question to the voter;
// what the voter is told of it all. Shared with the page through
// starfieldPage.ballots.
(function () {
'use strict';
var page = window.starfieldPage;
var vote = page.vote;
var ballots = page.ballots;
var names = vote.names;
var readJSON = vote.readJSON;
var writeJSON = vote.writeJSON;
var randomId = vote.randomId;
var bytesToBase64 = ballots.bytesToBase64;
var base64ToBytes = ballots.base64ToBytes;
var box = vote.box;
var draft = vote.draft;
var keyReceipt = vote.keyReceipt;
var setKeyReceipt = vote.setKeyReceipt;
var knownKeys = vote.knownKeys;
var keyIdOf = vote.keyIdOf;
var keepKnownKey = vote.keepKnownKey;

var unstored = []; // pending ballots the browser's store would not take
var handing = false;
var retryTimer = 0;
var retryDelay = 0;

function pendingBallots() {
  var stored = readJSON(localStorage, names.pending, []);
  var ids = stored.map(function (p) { return p.id; });
  return stored.concat(unstored.filter(function (p) { return ids.indexOf(p.id) < 0; }));
}

// The keys this tab's ballots on their way need, and only those.
function storePendingKeys() {
  var needed = {};
  for (var p of pendingBallots())
    if (knownKeys[p.keyId]) needed[p.keyId] = knownKeys[p.keyId];
  if (Object.keys(needed).length) writeJSON(sessionStorage, names.pendingKeys, needed);
  else sessionStorage.removeItem(names.pendingKeys);
}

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
  vote.storeDraft(0, entry.id);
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
      vote.unmarkWritten(entry.slot); // a draft again, to go on with or discard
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
    vote.unmarkWritten(entry.slot);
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
  var remembered = vote.rememberedKey();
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
  ballots.flushDraft();
  if (fresh) {
    if (box.list && box.key) {
      handIn(fresh.name, fresh.bytes);
    } else {
      ballots.discardDraft();
    }
    return 'written';
  }
  return draft.bytes ? 'abandoned' : 'none';
}

vote.pendingBallots = pendingBallots;
vote.askBox = askBox;
vote.keyHeader = keyHeader;
vote.boxSentence = boxSentence;
vote.handInPending = handInPending;
vote.askQuestions = askQuestions;
vote.showReceipts = showReceipts;

ballots.box = box;
ballots.start = start;
ballots.ballotEnded = ballotEnded;
ballots.handIn = handIn;
})();
