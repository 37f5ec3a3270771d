// The count view: tally's reports of the chosen files as downloads, the
// files set aside named with their reasons, and the prizegiving on the
// screen. It runs tally in the module page.js loads; its error lines come
// back through starfieldPage.errorLines.
(function () {
'use strict';
var page = window.starfieldPage = window.starfieldPage || {};
page.errorLines = null;
var tallyArgs = ['--list', '/vote/nxv.dat', '/tally'];

function textOf(path) {
  return new TextDecoder().decode(FS.readFile(path));
}

function countBallots() {
  if (!FS.analyzePath('/tally-out').exists) FS.mkdir('/tally-out');
  page.errorLines = [];
  Module.callMain(['tally-count', '/tally-out/results.txt', '--comments', '/tally-out/comments.txt'].concat(tallyArgs));
  var setAside = page.errorLines;
  page.errorLines = null;
  Module.callMain(['tally-count', '/tally-out/results.csv', '--format', 'csv'].concat(tallyArgs));
  Module.callMain(['tally-count', '/tally-out/results.json', '--format', 'json'].concat(tallyArgs));
  var report = textOf('/tally-out/results.txt').trim().split('\n');
  document.getElementById('count-summary').textContent = report[report.length - 1] || '';
  var list = document.getElementById('set-aside');
  list.textContent = '';
  for (var line of setAside) {
    var item = document.createElement('li');
    item.textContent = line.replace(/^tally: /, '');
    list.appendChild(item);
  }
  var downloads = document.getElementById('count-downloads');
  downloads.textContent = '';
  for (var name of ['results.txt', 'results.csv', 'results.json', 'comments.txt']) {
    var link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([FS.readFile('/tally-out/' + name)], { type: 'text/plain' }));
    link.download = name;
    link.textContent = name;
    downloads.appendChild(link);
  }
  window.starfield.counted = true;
  page.setRunning(null);
}

document.getElementById('tally-files').onchange = function (event) {
  var files = Array.from(event.target.files);
  if (window.starfield.running || files.length === 0) return;
  Promise.all(files.map(function (f) { return f.arrayBuffer(); })).then(function (contents) {
    if (FS.analyzePath('/tally').exists) {
      for (var old of FS.readdir('/tally'))
        if (old !== '.' && old !== '..') FS.unlink('/tally/' + old);
    } else {
      FS.mkdir('/tally');
    }
    files.forEach(function (f, i) { FS.writeFile('/tally/' + f.name.replace(/\//g, '_'), new Uint8Array(contents[i])); });
    FS.chdir('/tally');
    countBallots();
  });
  event.target.value = '';
};
document.getElementById('show-prizegiving').onclick = function () {
  page.startProgram('tally', tallyArgs);
};

})();
