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
  // A program that watches the keyboard port (smear, tumble: Esc) must see
  // the key down before it comes up: a button's key is held a moment.
  if (key.length > 1) setTimeout(function () { canvas.dispatchEvent(new KeyboardEvent('keyup', init)); }, 80);
  else canvas.dispatchEvent(new KeyboardEvent('keyup', init));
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
    if (typeof showLine === 'function') showLine();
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
  else showLine();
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
    // Pressed by a pointer, the keys typed next are for the screen again;
    // pressed by Enter or Space, the focus stays for the next press. The
    // focus moves first: the button's blur lets go of every key the PC
    // holds, which would hide this key's press from the keyboard port.
    if (event.detail > 0) canvas.focus({ preventScroll: true });
    // After the text still on its way, as the voter pressed them.
    typeKeys([{ code: button.dataset.code, key: button.dataset.key, ctrl: 'ctrl' in button.dataset,
      alt: 'alt' in button.dataset }]);
  });
});

// The text field raises a phone's keyboard and shows the line as the shell
// has it (the nickname, or the comment row the cursor is on). Phone
// keyboards send keys the page cannot name ("Unidentified") and then the
// text, often composed a word at a time, so what the field gained or lost
// goes to the shell as its own keys: the shell's editing rules stay its
// own, and the field follows the screen again once they have arrived. A
// real keyboard's keys go to the shell directly and never change the field.
var typeHere = document.getElementById('type-here');
var line = { kind: null, text: '', caret: 0 }; // what the shell shows, from the mirror
var shown = '';    // the field's value as last set or typed
var shellCaret = 0;
var composing = false;

function sameStart(a, b) {
  var n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) ++n;
  return n;
}

function typeWhatChanged() {
  var now = typeHere.value;
  var keys = [];
  var same = sameStart(now, shown);
  if (line.kind === 'comment') {
    // The comment editor overwrites at its cursor: walk there, take back
    // what was deleted with Backspace, type what was added over what follows.
    var tail = 0;
    while (tail < now.length - same && tail < shown.length - same &&
           now[now.length - 1 - tail] === shown[shown.length - 1 - tail]) ++tail;
    var removed = shown.length - same - tail;
    var added = now.substring(same, now.length - tail);
    var target = same + removed;
    for (; shellCaret < target; ++shellCaret) keys.push({ code: 'ArrowRight', key: 'ArrowRight' });
    for (; shellCaret > target; --shellCaret) keys.push({ code: 'ArrowLeft', key: 'ArrowLeft' });
    for (var i = 0; i < removed; ++i) keys.push({ code: 'Backspace', key: 'Backspace' });
    shellCaret = same + added.length;
    typeKeys(keys);
    typeText(added);
  } else {
    // A line input takes back only its last character.
    for (var j = same; j < shown.length; ++j) keys.push({ code: 'Backspace', key: 'Backspace' });
    typeKeys(keys);
    typeText(now.substring(same));
    shellCaret = now.length;
  }
  shown = now;
}

// The field shows the shell's line whenever nothing typed is on its way.
function showLine() {
  if (composing || waiting.length || onTheWay) return;
  var text = line.kind ? line.text : '';
  if (typeHere.value !== text) typeHere.value = text;
  shown = text;
  shellCaret = Math.min(line.caret, text.length);
  if (document.activeElement === typeHere && typeHere.selectionStart !== shellCaret)
    typeHere.setSelectionRange(shellCaret, shellCaret);
  typeHere.placeholder = line.kind === 'nickname' ? 'Type your nickname' :
    line.kind === 'comment' ? 'Type your comment' : 'Type here';
}

function follow(now) {
  line = now || { kind: null, text: '', caret: 0 };
  showLine();
}

typeHere.addEventListener('compositionstart', function () { composing = true; });
typeHere.addEventListener('compositionend', function () { composing = false; typeWhatChanged(); });
typeHere.addEventListener('input', typeWhatChanged);
typeHere.addEventListener('focus', showLine);
typeHere.addEventListener('beforeinput', function (event) {
  // Backspace at the field's start and Enter change no text: take them here.
  if (event.inputType === 'deleteContentBackward' && typeHere.selectionStart === 0 &&
      typeHere.selectionEnd === 0) {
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

// A click on a cell of the shell's 80 x 50 screen, as the mouse would make
// it: the large view's menu words, and taps on the enlarged screen.
function clickAt(x, y) {
  var init = { clientX: x, clientY: y, button: 0, buttons: 1, bubbles: true, cancelable: true };
  canvas.dispatchEvent(new MouseEvent('mousemove', init));
  canvas.dispatchEvent(new MouseEvent('mousedown', init));
  init.buttons = 0;
  document.dispatchEvent(new MouseEvent('mouseup', init));
}

function clickCell(column, row) {
  var box = canvas.getBoundingClientRect();
  clickAt(box.left + (column * 8 + 4) / 640 * box.width, box.top + (row * 8 + 4) / 400 * box.height);
}

// On a narrow screen a tap on the PC's screen enlarges it; enlarged, a tap
// is the shell's click where it lands and a drag moves the picture. The
// touches are taken here, before the module's own handlers see them.
var touchStart = null;
['touchstart', 'touchmove', 'touchend', 'touchcancel'].forEach(function (type) {
  document.getElementById('stage').addEventListener(type, function (event) {
    if (event.target !== canvas || !page.isNarrow || !page.isNarrow()) return;
    event.stopPropagation();
    var t = event.changedTouches[0];
    if (type === 'touchstart') {
      touchStart = event.touches.length === 1 ? { x: t.clientX, y: t.clientY, at: performance.now() } : null;
    } else if (type === 'touchmove') {
      if (touchStart && Math.hypot(t.clientX - touchStart.x, t.clientY - touchStart.y) > 10) touchStart = null;
    } else if (type === 'touchend') {
      if (event.cancelable) event.preventDefault(); // no mouse events made from the tap
      if (touchStart && performance.now() - touchStart.at < 800) {
        if (page.enlarged()) clickAt(t.clientX, t.clientY);
        else page.enlarge(true);
      }
      touchStart = null;
    } else {
      touchStart = null;
    }
  }, { capture: true, passive: false });
});

page.keys = { sendKey: sendKey, typeText: typeText, typeKeys: typeKeys,
  waiting: function () { return waiting.length + onTheWay; }, follow: follow, clickCell: clickCell };
})();
