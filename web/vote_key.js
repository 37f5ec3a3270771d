// The vote key: read from the voter's link (#key=, or ?key= of sheets
// printed before), kept in this tab while its vote goes on, remembered on
// this computer only when the voter asks, or else asked for; named in the
// store by a hash of it. Shared through starfieldPage.vote, and with the page
// as starfieldPage.ballots.withKey.
(function () {
'use strict';
var page = window.starfieldPage;
var vote = page.vote;
var ballots = page.ballots;
var names = vote.names;
var box = vote.box;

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

var knownKeys = vote.readJSON(sessionStorage, names.pendingKeys, {}); // keyId: key, for the hand-ins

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
    vote.askBox('api/key', { 'X-Vote-Key': vote.keyHeader(key) }, '').then(function (reply) {
      if (reply.status !== 200 || reply.answer.key !== 'valid') {
        if (rememberedKey() === key) localStorage.removeItem(names.remembered);
        sessionStorage.removeItem(names.tabKey);
        askAgain(vote.boxSentence(reply));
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
        if (!vote.keyReceipt(keyId).receipt && reply.answer.receipt) vote.setKeyReceipt(keyId, reply.answer.receipt, 0);
        field.value = '';
        remember.checked = false;
        ask.hidden = true;
        go.disabled = false;
        vote.showReceipts();
        then();
        vote.handInPending();
        vote.askQuestions();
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

vote.keyIdOf = keyIdOf;
vote.knownKeys = knownKeys;
vote.rememberedKey = rememberedKey;
vote.keepKnownKey = keepKnownKey;

ballots.withKey = withKey;
})();
