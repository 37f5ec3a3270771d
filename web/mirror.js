// The shell's screen read back as text, from the text screen the module
// hands over at each picture: a copy without box drawing that describes the
// canvas to a screen reader, what changed in a polite live region (an entry
// starting and how it ends too), and the large view that shows page, entry,
// rating and the line being written in type a phone can read. Shared as
// starfieldPage.mirror.
(function () {
'use strict';
var page = window.starfieldPage = window.starfieldPage || {};
var screenText = document.getElementById('screen-text');
var screenNews = document.getElementById('screen-news');
var canvas = document.getElementById('screen');
var toldBefore = {};
var pendingNews = {};
var newsTimer = 0;
var lastRows = 0;
var running = null; // what runs, started from the VOTE page, till it ends
var afterEntry = null; // the program that ended, till the shell is back
var nickKept = 'starfield.nickname_typed'; // session: a nickname typed and not yet confirmed
var nickGivenBack = false;

// How each program of the pack is ended: the effect programs read the
// keyboard port themselves, some for Esc only.
var endings = { tumble: 'Esc ends it', smear: 'Esc ends it', haze: 'any key ends it', haze_retrace: 'any key ends it',
  twinkle: 'any key ends it', stagger: 'any key ends it' };

// Box drawing, blocks and the rating bar's squares say nothing aloud.
function plain(line) {
  return line.replace(/[\u2500-\u25a0]/g, ' ').replace(/ {2,}/g, ' ').trim();
}

function readScreen(lines, cells, rows, cursorRow, cursorColumn) {
  var state = { rows: rows };
  if (rows !== 50) {
    var prompt = -1;
    for (var r = 0; r < lines.length; ++r) if (lines[r].indexOf("what's yer nick buddy?") >= 0) prompt = r;
    var last = lines.filter(function (l) { return l.trim() !== ''; }).pop() || '';
    state.message = last.trim();
    // At the prompt, the line input echoes on the rows below it up to the cursor.
    if (prompt >= 0 && cursorRow > prompt && cursorRow < rows && lines.slice(prompt + 1).join('').indexOf('Thanx') < 0) {
      var typed = '';
      for (var row = prompt + 1; row <= cursorRow; ++row) {
        var text = lines[row] || '';
        typed += row < cursorRow ? (text + ' '.repeat(80)).substring(0, 80) : (text + ' '.repeat(80)).substring(0, cursorColumn);
      }
      state.nickname = typed;
      state.line = { kind: 'nickname', text: typed, caret: typed.length };
    }
    return state;
  }
  var attribute = function (row, column) { return cells[(row * 80 + column) * 2 + 1]; };
  state.mode = attribute(4, 19) === 0x19 ? 0 : attribute(4, 26) === 0x19 ? 1 : attribute(4, 33) === 0x19 ? 2 : -1;
  state.page = ['INFO page', 'VOTE page', 'EDITORIAL page'][state.mode] || '';
  if (state.mode === 1) {
    var listed = /^\s*(\d+) : (.*)$/.exec(lines[10].substring(30).replace(/\s+$/, ''));
    state.number = listed ? Number(listed[1]) : 0;
    state.title = listed ? listed[2] : '';
    state.entry = 'entry ' + state.number + ', ' + state.title;
    var digit = /\((\d)\)/.exec(lines[18].substring(12, 28));
    state.rating = digit ? 'rating ' + digit[1] : 'not voted';
    var column = Math.min(cursorColumn, 79);
    var comment = (lines[cursorRow] || '').replace(/\s+$/, '');
    if (comment.length < column) comment += ' '.repeat(column - comment.length);
    state.comment = 'comment line ' + (cursorRow - 22) + ': ' + comment.trim();
    state.line = { kind: 'comment', text: comment, caret: column, row: cursorRow - 22 };
  }
  return state;
}

function say(parts, now) {
  for (var part in parts) pendingNews[part] = parts[part];
  clearTimeout(newsTimer);
  var tell = function () {
    var order = ['running', 'page', 'entry', 'rating', 'comment', 'message'];
    screenNews.textContent = order.filter(function (p) { return pendingNews[p]; })
      .map(function (p) { return pendingNews[p]; }).join('. ') + '.';
    pendingNews = {};
  };
  // Typing changes the comment line at every key: say it once typing pauses.
  if (now) tell();
  else newsTimer = setTimeout(tell, 400);
}

// ---- The large view ----

var large = {
  page: document.getElementById('large-page'),
  entry: document.getElementById('large-entry'),
  rating: document.getElementById('large-rating'),
  line: document.getElementById('large-line'),
  label: document.getElementById('large-line-label'),
  text: document.getElementById('large-line-text'),
  message: document.getElementById('large-message'),
  menu: document.getElementById('large-menu')
};

function showLineWithCursor(text, caret) {
  large.text.textContent = '';
  var cursor = document.createElement('span');
  cursor.className = 'cursor';
  cursor.textContent = text.charAt(caret) || ' ';
  large.text.appendChild(document.createTextNode(text.substring(0, caret)));
  large.text.appendChild(cursor);
  large.text.appendChild(document.createTextNode(text.substring(caret + 1)));
}

function showLarge(state) {
  var vote = state.mode === 1;
  large.entry.hidden = large.rating.hidden = !vote;
  large.menu.hidden = state.rows !== 50;
  large.line.hidden = !state.line;
  large.message.hidden = true;
  if (running) {
    large.page.textContent = running;
    large.line.hidden = large.menu.hidden = true;
    return;
  }
  if (state.rows === 50) {
    large.page.textContent = ['INFO', 'VOTE', 'EDITORIAL'][state.mode] ? ['INFO', 'VOTE', 'EDITORIAL'][state.mode] +
      ' page' : '';
    Array.from(large.menu.children).forEach(function (b, i) { b.classList.toggle('here', i === state.mode); });
  } else {
    large.page.textContent = state.nickname !== undefined ? 'Your nickname' : '';
    large.message.hidden = state.nickname !== undefined || !state.message;
    large.message.textContent = state.message || '';
  }
  if (vote) {
    large.entry.textContent = 'Entry ' + state.number + ': ' + state.title;
    large.rating.textContent = 'Rating: ' + (state.rating === 'not voted' ? 'not voted' : state.rating.substring(7));
  }
  if (state.line) {
    large.label.textContent = state.line.kind === 'comment' ? 'Comment line ' + state.line.row + ':' : 'Nickname:';
    showLineWithCursor(state.line.text, state.line.caret);
  }
}

Array.from(large.menu.children).forEach(function (button) {
  button.addEventListener('click', function () {
    page.keys.clickCell(Number(button.dataset.column), 4);
  });
});

// ---- An entry started from the VOTE page ----

function programOf(number) {
  var programs = page.entryPrograms || [];
  return programs[number - 1] || '';
}

function entryStarts() {
  if (running || toldBefore.mode !== 1 || page.program !== 'ballot') return;
  var program = programOf(toldBefore.number);
  running = (program || 'the entry') + ' is running; ' + (endings[program] || 'it ends by itself or with a key');
  say({ running: running }, true);
  showLarge({});
}

// Alt+R on the VOTE page, from the keyboard or the button, starts the entry.
canvas.addEventListener('keydown', function (event) {
  if (event.altKey && !event.ctrlKey && event.code === 'KeyR') entryStarts();
}, true);

// ---- The module's callback ----

function describeScreen(cells, rows, cursorRow, cursorColumn) {
  var characters = Module.starfieldCharacters;
  var lines = [];
  for (var r = 0; r < rows; ++r) {
    var line = '';
    for (var c = 0; c < 80; ++c) line += characters[cells[(r * 80 + c) * 2]];
    lines.push(line.replace(/\s+$/, ''));
  }
  var text = lines.map(plain).filter(function (l) { return l !== ''; }).join('\n');
  if (screenText.textContent !== text) screenText.textContent = text;
  var state = readScreen(lines, cells, rows, cursorRow, cursorColumn === undefined ? 0 : cursorColumn);
  if (rows !== lastRows && lastRows === 50 && rows !== 50 && toldBefore.mode === 1) entryStarts();
  // The shell is back once its 80 x 50 screen follows the entry's.
  if (rows === 50 && lastRows !== 50 && (running || afterEntry)) {
    running = afterEntry = null;
    toldBefore = { number: toldBefore.number }; // the page again, whole
  }
  lastRows = rows;
  if (running && /press sum key/.test(state.message || '')) {
    afterEntry = running.replace(/ is running.*/, '');
    running = null;
  }
  if (afterEntry && /press sum key/.test(state.message || ''))
    state.message = afterEntry + ' has ended; press any key to get back to the voting shell';
  if (running) return;
  var keep = toldBefore.number;
  page.keys.follow(state.line);
  showLarge(state);
  keepNickname(state);
  if (state.mode >= 0 && page.ballots && page.ballots.place) page.ballots.place({ mode: state.mode, entry: state.number ?
    state.number - 1 : undefined });
  var parts = ['page', 'entry', 'rating', 'comment', 'message'];
  var changed = {};
  var any = false;
  for (var part of parts)
    if (state[part] && state[part] !== toldBefore[part]) {
      changed[part] = state[part];
      any = true;
    }
  if (state.mode !== 1 && keep) state.number = keep; // the entry stays the shell's current one
  toldBefore = state;
  if (any) say(changed, false);
  if (state.rows === 50 && page.onShellPage) page.onShellPage(state);
}

// A nickname typed and not yet confirmed outlives a reload of this tab.
function keepNickname(state) {
  if (page.program !== 'ballot') return;
  if (state.nickname !== undefined) {
    var saved = sessionStorage.getItem(nickKept);
    if (!nickGivenBack && saved && state.nickname === '' && !page.keys.waiting()) {
      nickGivenBack = true;
      page.keys.typeText(saved);
      return;
    }
    nickGivenBack = true;
    if (state.nickname) sessionStorage.setItem(nickKept, state.nickname);
    else sessionStorage.removeItem(nickKept);
  } else if (state.rows === 50) {
    sessionStorage.removeItem(nickKept);
  }
}

page.mirror = { describeScreen: describeScreen };
})();
