// The page around the module: it lays the canvas out at 4:3, keeps the
// ballots in the browser's store, starts one program at a time and hands
// back what a script run wrote (window.starfield, for tests). Its own names
// stay inside, away from the module's globals; the files loaded before it
// share theirs through starfieldPage.
(function () {
'use strict';
var page = window.starfieldPage;
var ballots = page.ballots;
var starfield = window.starfield = { running: null, done: false, exitCode: null, files: {} };
var statusBox = document.getElementById('status');

// One plain sentence for what keeps the pack from starting, with what to do.
function failed(sentence) {
  if (starfield.failed) return; // the first cause is the one to mend
  statusBox.textContent = sentence;
  statusBox.className = 'failed';
  statusBox.hidden = false;
  starfield.failed = sentence;
}
var serveHint = 'serve the folder over HTTP, for example with "python3 -m http.server" in it, and open the ' +
  'page from there';
if (location.protocol === 'file:')
  failed('This page cannot run from a file: ' + serveHint + '.');
else if (typeof WebAssembly !== 'object')
  failed('This browser cannot run WebAssembly, which the pack needs: open the page in a current browser.');
// The module is built with WebAssembly SIMD: a tiny function that uses it
// tells whether this browser has it.
else if (!WebAssembly.validate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10,
    10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11])))
  failed('This browser\'s WebAssembly has no SIMD instructions, which the pack is built with: open the page in ' +
    'a current browser (Chrome or Edge 91, Firefox 89, Safari 16.4 or later).');
var params = new URLSearchParams(location.search);
// Served by a ballot box, the page gets the entry list from it and hands
// the ballot in there; a plain file server has no such list. Asked at once,
// while the module loads.
var boxListAnswer = starfield.failed ? Promise.resolve(null) : fetch('api/list', { cache: 'no-store' })
  .then(function (r) {
    // A server answering every path with a page is not a box either.
    if (!r.ok || /html/i.test(r.headers.get('Content-Type') || '')) return null;
    return r.arrayBuffer().then(function (b) { return new Uint8Array(b); });
  }).catch(function () { return null; });
var canvas = document.getElementById('screen');
var consoleText = document.getElementById('console');

function show(text) {
  consoleText.textContent += text + '\n';
  consoleText.scrollTop = consoleText.scrollHeight;
}

page.show = show;
var layout = function () { page.layout(); };

// A file the module wrote, offered as a download; a ballot also with a way
// to forget it: on a shared voting PC the next voter must not find it.
function offer(path, autoStart) {
  var name = path.split('/').pop();
  var bytes = FS.readFile(path);
  var item = document.createElement('span');
  item.dataset.file = name;
  var link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.download = name;
  link.textContent = name;
  item.appendChild(link);
  if (path.startsWith('/vote/')) {
    var forget = document.createElement('button');
    forget.type = 'button';
    forget.textContent = 'Forget ' + name + ' on this computer';
    forget.addEventListener('click', function () {
      if (ballotsKept().indexOf(name) >= 0) FS.unlink(path);
      persist();
      item.remove();
      layout();
    });
    item.appendChild(forget);
  }
  var list = document.getElementById('downloads');
  for (var old of Array.from(list.children))
    if (old.dataset.file === name) old.remove();
  list.appendChild(item);
  layout(); // the footer may have grown: the screen is what it leaves
  if (autoStart) link.click();
}

function ballotsKept() {
  return FS.readdir('/vote').filter(function (n) { return /\.vot$/i.test(n); });
}

function persist(then) {
  FS.syncfs(false, function (error) {
    if (error) show('the ballots could not be kept in this browser: ' + error);
    if (then) then();
  });
}

var bytesToBase64 = ballots.bytesToBase64;

function handleOf(bytes) {
  var text = String.fromCharCode.apply(null, bytes.subarray(0, 300));
  var end = text.indexOf('\r\n');
  return text.startsWith('Handle: ') && end > 0 ? text.substring(8, end).trim().toLowerCase() : null;
}

// A ballot of the browser's store goes where the shell would have put it:
// under its name, unless another voter's ballot is there.
function placeBallot(name, bytes) {
  var stem = name.replace(/\.VOT$/, '');
  // The folder's own list: the file system's path lookup may remember a name gone.
  for (var n = 1; n <= 99 && ballotsKept().indexOf(name) >= 0 &&
       handleOf(FS.readFile('/vote/' + name)) !== handleOf(bytes); ++n)
    name = stem + '_' + n + '.VOT';
  FS.writeFile('/vote/' + name, bytes);
  return name;
}

var resumePlace = null; // the page and entry the kept ballot was left on

// The draft of this key left when the page was last left (here or in
// another tab) is put back as a file, and offered.
function restoreDraft() {
  var kept = ballots.takeDraft();
  if (!kept) return null;
  var name = placeBallot(kept.name, kept.bytes);
  resumePlace = kept.place || null;
  persist();
  offer('/vote/' + name, false);
  // With a box the ballot goes in from here; without one the file is the ballot.
  document.getElementById('kept-note').textContent = 'The ballot you were filling in when you left was kept as ' +
    name + (ballots.box.list ? ': go on with it and hand it in, or download it below.' :
    ': download it below and send it, or vote again to change it.');
  layout();
  return name;
}

// Leaving mid-vote makes the browser ask first; the draft is kept at once.
window.addEventListener('beforeunload', function (event) {
  if (!ballots.unsaved() || starfield.running !== 'ballot') return;
  ballots.flushDraft();
  event.preventDefault();
  event.returnValue = ''; // the browser asks "Leave site?"
});

function setRunning(program) {
  starfield.running = program;
  document.getElementById('tally-files').disabled = !!program;
  document.getElementById('show-prizegiving').disabled = !!program || !starfield.counted;
}

function startProgram(program, args) {
  setRunning(program);
  page.program = program;
  starfield.done = false;
  canvas.focus();
  Module.callMain([program].concat(args || []));
}
page.setRunning = setRunning;
page.startProgram = startProgram;

window.Module = {
  canvas: canvas,
  print: show,
  printErr: function (text) {
    if (page.errorLines) page.errorLines.push(text);
    show(text);
  },
  starfieldOffer: function (path) { offer(path, true); },
  starfieldText: function (cells, rows, cursorRow, cursorColumn) {
    page.mirror.describeScreen(cells, rows, cursorRow, cursorColumn);
  },
  starfieldProgress: function (name, bytes) {
    if (FS.cwd() !== '/vote') return; // a script's run, not a voter's
    ballots.progress(name, bytes);
  },
  starfieldEnded: function (program, code) {
    starfield.exitCode = code;
    var cwd = FS.cwd();
    for (var name of FS.readdir(cwd))
      if (name !== '.' && name !== '..' && FS.isFile(FS.stat(cwd + '/' + name).mode))
        starfield.files[name] = bytesToBase64(FS.readFile(cwd + '/' + name));
    var finish = function () {
      setRunning(null);
      starfield.done = true;
    };
    if (cwd === '/vote') {
      // The ballot stays in the browser and is offered as a file.
      var before = starfield.ballotsBefore || {};
      var fresh = null;
      // Only this visit's ballot: the others kept here are other voters'.
      for (var ballot of ballotsKept()) {
        var stamp = FS.stat('/vote/' + ballot).mtime.getTime();
        if (program === 'ballot' && before[ballot] !== stamp) {
          offer('/vote/' + ballot, true);
          fresh = { name: ballot, bytes: FS.readFile('/vote/' + ballot) };
        }
      }
      if (program === 'ballot' && ballots.ballotEnded(fresh) === 'abandoned') offerAbandoned();
      persist(finish);
    } else {
      finish();
    }
  },
  onRuntimeInitialized: start,
  onAbort: function () {
    failed('The pack could not be started: its program file starfield.wasm is missing or damaged. Build it ' +
      'with "make web" and serve the build-web folder.');
  },
  // The program file with its progress shown from the first byte.
  instantiateWasm: function (imports, done) {
    if (starfield.failed) return {};
    fetch('starfield.wasm').then(function (response) {
      if (!response.ok) throw new Error(response.status + ' ' + response.statusText);
      var total = Number(response.headers.get('Content-Length')) || 0;
      var reader = response.body.getReader();
      var parts = [];
      var have = 0;
      function next() {
        return reader.read().then(function (r) {
          if (r.done) return;
          parts.push(r.value);
          have += r.value.length;
          statusBox.textContent = 'Loading the pack\u2026 ' +
            (total ? Math.floor(have * 100 / total) + ' %' : Math.round(have / 1024) + ' KiB');
          return next();
        });
      }
      return next().then(function () {
        var bytes = new Uint8Array(have);
        var at = 0;
        for (var p of parts) { bytes.set(p, at); at += p.length; }
        return WebAssembly.instantiate(bytes, imports);
      });
    }).then(function (result) {
      done(result.instance, result.module);
    }).catch(function (e) {
      failed('The pack could not be started: its program file starfield.wasm did not load (' + e.message +
        '). Build it with "make web" and serve the build-web folder.');
    });
    return {};
  },
};

// The program of each entry of the list, by its path's file name.
function programsOf(list) {
  var lines = new TextDecoder('latin1').decode(list).split(/\r\n|\r|\n/);
  var programs = [];
  for (var i = 0; i + 1 < lines.length; i += 2)
    programs.push(lines[i + 1].split(/[\\/]/).pop().toLowerCase().replace(/\.(exe|com)$/, ''));
  return programs;
}

// The header names the entries by their titles in the entry list.
function nameLinks(list) {
  var lines = new TextDecoder('latin1').decode(list).split(/\r\n|\r|\n/);
  var titles = {};
  for (var i = 0; i + 1 < lines.length; i += 2) {
    var program = lines[i + 1].split(/[\\/]/).pop().toLowerCase().replace(/\.(exe|com)$/, '');
    if (program && !titles[program]) titles[program] = lines[i];
  }
  for (var link of Array.from(document.querySelectorAll('header a[href^="?program="]'))) {
    var name = link.getAttribute('href').substring(9);
    if (titles[name]) {
      link.textContent = titles[name];
      link.title = name;
    }
  }
}

function start() {
  if (starfield.failed) return; // the sentence stays, nothing half starts
  boxListAnswer.then(ballots.start).then(begin);
}

function begin() {
  var box = ballots.box;
  statusBox.hidden = true;
  layout();
  // The shell votes on the box's list, when there is one; its program
  // lines name programs of the pack, which run in this module by name.
  var list = box.list || FS.readFile('/pack/nxv.dat');
  nameLinks(list);
  page.entryPrograms = programsOf(list);
  FS.mkdir('/vote');
  FS.mount(IDBFS, {}, '/vote');
  FS.syncfs(true, function (error) {
    if (error) show('the ballots kept in this browser could not be read: ' + error);
    FS.writeFile('/vote/nxv.dat', list);
    // Without a box there are no keys: this browser's drafts are all one
    // voter's. With one, a draft waits for its key.
    var restored = box.list ? null : restoreDraft();
    if (params.get('view') === 'count') {
      // Counting starts no program: the files come first.
      document.getElementById('count-view').hidden = false;
      layout();
      document.getElementById('tally-files').focus();
      starfield.done = true;
      return;
    }
    var program = params.get('program') || 'ballot';
    var extra = params.getAll('arg');
    var script = params.get('script');
    if (script) {
      // A script run works in a folder of its own, as a test's would.
      FS.mkdir('/run');
      FS.writeFile('/run/nxv.dat', FS.readFile('/pack/nxv.dat'));
      FS.chdir('/run');
      fetch(script).then(function (r) {
        if (!r.ok) throw new Error(r.status + ' ' + r.statusText);
        return r.text();
      }).then(function (text) {
        FS.writeFile('/run/script.txt', text);
        startProgram(program, ['--headless', '--script', '/run/script.txt'].concat(extra));
      }).catch(function (e) {
        show('cannot fetch the script ' + script + ': ' + e.message);
        starfield.exitCode = 2;
        starfield.done = true;
      });
      return;
    }
    FS.chdir('/vote');
    voteArgs = extra;
    if (program === 'twinkle') {
      // Shown before it can start, with the gentler version first.
      var notice = document.getElementById('notice');
      notice.hidden = false;
      document.getElementById('run-calm').onclick = function () { notice.hidden = true; startProgram('twinkle', ['--calm']); };
      document.getElementById('run-flashing').onclick = function () { notice.hidden = true; startProgram('twinkle', extra); };
      document.getElementById('run-shell').onclick = function () { location.search = '?program=ballot'; };
      return;
    }
    if (program === 'ballot' && box.list) ballots.withKey(function () { vote(restoreDraft()); });
    else if (program === 'ballot') vote(restored);
    else startProgram(program, extra);
  });
}

var voteArgs = [];

// The shell's run: the ballots in the folder before it, to tell its own.
function startBallot(args, resumed) {
  starfield.ballotsBefore = {};
  for (var b of ballotsKept()) starfield.ballotsBefore[b] = FS.stat('/vote/' + b).mtime.getTime();
  ballots.beginRun(resumed);
  startProgram('ballot', args.concat(voteArgs));
}

function vote(restored) {
  if (restored) {
    // The voter who left mid-vote may go on with the ballot kept then.
    var choice = document.getElementById('resume');
    document.getElementById('resume-text').textContent = 'A ballot you were filling in when you left was kept ' +
      'as ' + restored + '. Go on with it, or start over (it stays kept below either way).';
    choice.hidden = false;
    document.getElementById('resume-go').focus();
    document.getElementById('resume-go').onclick = function () {
      choice.hidden = true;
      var where = resumePlace;
      // The shell starts on INFO: its own keys bring it back where the voter was.
      page.onShellPage = function (state) {
        page.onShellPage = null;
        if (!where || state.mode !== 0) return;
        var keys = [];
        var tab = { code: 'Tab', key: 'Tab' };
        var entry = where.entry || 0;
        if (where.mode === 1 || entry > 0) keys.push(tab);
        for (var e = 0; e < entry; ++e) keys.push({ code: 'PageDown', key: 'PageDown' });
        if (where.mode === 2) keys.push(tab);
        else if (where.mode === 0 && keys.length) keys.push(tab, tab);
        page.keys.typeKeys(keys);
      };
      startBallot(['--resume', '/vote/' + restored], true);
    };
    document.getElementById('resume-fresh').onclick = function () {
      choice.hidden = true;
      startBallot([], false);
    };
    return;
  }
  startBallot([], false);
}

// "Vote again" after a refusal: the key checked again, a fresh ballot.
page.voteAgain = function (key) {
  if (starfield.running) return;
  ballots.withKey(function () { startBallot([], false); }, key);
};

// The shell left by ABANDON (or closed) with a ballot begun: it stays a
// draft, to be handed in or, asked once more, discarded.
function offerAbandoned() {
  var kept = ballots.draft();
  var choice = document.getElementById('abandoned');
  var choose = document.getElementById('abandoned-choose');
  var sure = document.getElementById('abandoned-sure');
  var handIn = document.getElementById('abandoned-hand-in');
  var box = ballots.box;
  document.getElementById('abandoned-text').textContent = 'You left the shell without handing in your ballot ' +
    kept.name + '. It is kept in this browser' + (box.list ? ' (with your key only)' : '') + '.';
  handIn.textContent = box.list ? 'Hand in this ballot' : 'Save this ballot';
  choose.hidden = false;
  sure.hidden = true;
  choice.hidden = false;
  handIn.focus();
  handIn.onclick = function () {
    choice.hidden = true;
    var name = placeBallot(kept.name, kept.bytes);
    offer('/vote/' + name, true);
    if (box.list && box.key) ballots.handIn(name, FS.readFile('/vote/' + name));
    else ballots.discardDraft(); // saved as a file: no draft any more
    persist();
    canvas.focus();
  };
  document.getElementById('abandoned-discard').onclick = function () {
    choose.hidden = true;
    sure.hidden = false;
    document.getElementById('abandoned-sure-text').textContent = 'Discard ' + kept.name + ' for good? It cannot ' +
      'be brought back.';
    document.getElementById('abandoned-keep').focus();
  };
  document.getElementById('abandoned-keep').onclick = function () {
    sure.hidden = true;
    choose.hidden = false;
    handIn.focus();
  };
  document.getElementById('abandoned-discard-sure').onclick = function () {
    choice.hidden = true;
    ballots.discardDraft();
    document.getElementById('kept-note').textContent = 'The ballot ' + kept.name + ' was discarded.';
    canvas.focus();
  };
}

// The module last, once the page's own handlers are set.
var module = document.createElement('script');
module.src = 'starfield.js';
module.addEventListener('error', function () {
  failed('The pack could not be started: its program starfield.js is missing. Build it with "make web" and ' +
    'serve the build-web folder.');
});
document.body.appendChild(module);
})();
