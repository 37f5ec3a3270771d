// Keys for the PC from the page: the buttons under the screen, and the
// "Type here" field a phone's keyboard, a paste or dictation types into.
// Text goes to the PC no faster than its 15-key buffer drains, so that none
// of it is dropped. Shared with the rest of the page as starfieldPage.keys.
(function () {
'use strict';
var page = window.starfieldPage = window.starfieldPage || {};
var canvas = document.getElementById('screen');

// Each key presses and lets go as the keyboard would, through the page's
// own key handling, so the shell cannot tell them apart.
function sendKey(code, key, ctrl, alt) {
  var init = { code: code, key: key, ctrlKey: !!ctrl, altKey: !!alt, bubbles: true, cancelable: true };
  canvas.dispatchEvent(new KeyboardEvent('keydown', init));
  canvas.dispatchEvent(new KeyboardEvent('keyup', init));
}

function codeOf(character) {
  if (/^[a-z]$/i.test(character)) return 'Key' + character.toUpperCase();
  if (/^[0-9]$/.test(character)) return 'Digit' + character;
  return character === ' ' ? 'Space' : '';
}

// Keys waiting for room in the PC's buffer, oldest first. A key sent is on
// its way until the buffer's tail moves past it; the module says where the
// tail is and how many keys wait there (Module.starfieldKeyBuffer).
var waiting = [];
var onTheWay = 0;
var lastTail = -1;
var lastMove = 0;
var feedTimer = 0;

function feed() {
  feedTimer = 0;
  var buffer = window.Module && Module.starfieldKeyBuffer ? Module.starfieldKeyBuffer() : null;
  if (!buffer) {
    // No program takes keys: what was typed goes nowhere, as on a PC.
    waiting = [];
    onTheWay = 0;
    lastTail = -1;
    return;
  }
  var now = performance.now();
  if (lastTail >= 0 && buffer.tail !== lastTail) {
    onTheWay = Math.max(0, onTheWay - (buffer.tail - lastTail + buffer.size) % buffer.size);
    lastMove = now;
  }
  lastTail = buffer.tail;
  // A key the PC dropped (the voter typing on the screen meanwhile) never
  // moves the tail: after a second it counts as arrived.
  if (onTheWay && now - lastMove > 1000) onTheWay = 0;
  // One place is left for a key typed on the screen meanwhile.
  var room = buffer.size - 2 - buffer.waiting - onTheWay;
  if (onTheWay === 0) lastMove = now;
  for (; room > 0 && waiting.length; --room, ++onTheWay) {
    var k = waiting.shift();
    sendKey(k.code, k.key, k.ctrl, k.alt);
  }
  if (waiting.length || onTheWay) feedTimer = setTimeout(feed, 15);
}

function typeKeys(keys) {
  waiting = waiting.concat(keys);
  if (!feedTimer) feed();
}

function typeText(text) {
  var keys = [];
  for (var ch of text) keys.push(ch === '\n' ? { code: 'Enter', key: 'Enter' } : { code: codeOf(ch), key: ch });
  typeKeys(keys);
}

// F6 moves between the screen, which keeps Tab for itself, and the buttons.
document.getElementById('stage').addEventListener('keydown', function (event) {
  if (event.key === 'F6' && event.target === canvas) {
    event.preventDefault();
    event.stopPropagation(); // not a key for the PC
    document.getElementById('type-here').focus();
  }
}, true);
document.getElementById('controls').addEventListener('keydown', function (event) {
  if (event.key === 'F6') {
    event.preventDefault();
    canvas.focus();
  }
});

Array.from(document.querySelectorAll('#controls button')).forEach(function (button) {
  button.addEventListener('click', function (event) {
    // After the text still on its way, as the voter pressed them.
    typeKeys([{ code: button.dataset.code, key: button.dataset.key, ctrl: 'ctrl' in button.dataset,
      alt: 'alt' in button.dataset }]);
    // Pressed by a pointer, the keys typed next are for the screen again;
    // pressed by Enter or Space, the focus stays for the next press.
    if (event.detail > 0) canvas.focus({ preventScroll: true });
  });
});

// The text field raises a phone's keyboard. Such keyboards send keys the
// page cannot name ("Unidentified") and then the text, often composed a
// word at a time, so what reaches the shell is what the field gained or
// lost; a real keyboard's keys go to the shell directly and never reach it.
var typeHere = document.getElementById('type-here');
var typedSoFar = '';
var composing = false;
function typeWhatChanged() {
  var now = typeHere.value;
  var same = 0;
  while (same < now.length && same < typedSoFar.length && now[same] === typedSoFar[same]) ++same;
  var keys = [];
  for (var i = same; i < typedSoFar.length; ++i) keys.push({ code: 'Backspace', key: 'Backspace' });
  typeKeys(keys);
  typeText(now.substring(same));
  typedSoFar = now;
  if (!composing) typeHere.value = typedSoFar = '';
}
typeHere.addEventListener('compositionstart', function () { composing = true; });
typeHere.addEventListener('compositionend', function () { composing = false; typeWhatChanged(); });
typeHere.addEventListener('input', typeWhatChanged);
typeHere.addEventListener('beforeinput', function (event) {
  // Backspace in the empty field and Enter change no text: take them here.
  if (event.inputType === 'deleteContentBackward' && typeHere.value === '') {
    event.preventDefault();
    typeKeys([{ code: 'Backspace', key: 'Backspace' }]);
  } else if (event.inputType === 'insertLineBreak') {
    event.preventDefault();
    typeKeys([{ code: 'Enter', key: 'Enter' }]);
  }
});
// A real keyboard's keys in the field go to the screen as they are; a phone
// keyboard's come with no code and arrive as text above.
['keydown', 'keyup'].forEach(function (type) {
  typeHere.addEventListener(type, function (event) {
    if (event.key === 'F6' || event.key === 'Tab') return; // moving on, as in any field
    // Pasting is the field's: the text arrives as input, fed as typed.
    if ((event.ctrlKey || event.metaKey) && (event.key === 'v' || event.key === 'V') ||
        event.shiftKey && event.key === 'Insert') return;
    if (event.code === '') {
      if (type === 'keydown' && event.key === 'Enter') typeKeys([{ code: 'Enter', key: 'Enter' }]);
      return;
    }
    event.preventDefault();
    // Text still on its way goes first: the key waits its turn behind it.
    if (waiting.length) {
      if (type === 'keydown') typeKeys([{ code: event.code, key: event.key, ctrl: event.ctrlKey, alt: event.altKey }]);
      return;
    }
    canvas.dispatchEvent(new KeyboardEvent(type, { code: event.code, key: event.key, ctrlKey: event.ctrlKey,
      altKey: event.altKey, shiftKey: event.shiftKey, repeat: event.repeat, bubbles: true, cancelable: true }));
  });
});

page.keys = { sendKey: sendKey, typeText: typeText, typeKeys: typeKeys,
  waiting: function () { return waiting.length + onTheWay; } };
})();
