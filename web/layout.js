// The screen's layout: the canvas at 4:3 in what the rest leaves, the large
// view beside or below it on a narrow screen, the whole page's full screen,
// and the PC's screen enlarged by a tap. Shared as starfieldPage.layout and
// starfieldPage.enlarge.
(function () {
'use strict';
var page = window.starfieldPage = window.starfieldPage || {};
var canvas = document.getElementById('screen');
var stage = document.getElementById('stage');
var closeEnlarged = document.getElementById('enlarged-close');

// Narrow: a phone either way up, where the shell's cells are too small to
// read; the large view shows what they say.
function isNarrow() {
  return window.innerWidth < 760 || window.matchMedia('(orientation: landscape) and (max-height: 560px)').matches;
}

function layout() {
  var full = document.fullscreenElement;
  var enlarged = stage.classList.contains('enlarged');
  var beside = !full && window.matchMedia('(orientation: landscape) and (max-height: 560px)').matches;
  var narrow = !full && isNarrow();
  document.body.classList.toggle('beside', beside);
  document.body.classList.toggle('narrow', narrow);
  document.getElementById('large-view').hidden = !narrow;
  if (!narrow && enlarged) setEnlarged(false);
  var height = function (selectors) {
    return selectors.reduce(function (sum, s) { return sum + document.querySelector(s).offsetHeight; }, 0);
  };
  var w = document.documentElement.clientWidth;
  var h;
  if (full) {
    w = window.innerWidth;
    h = window.innerHeight;
  } else if (enlarged) {
    // Twice what fits the whole window, to be moved about.
    w = 2 * Math.min(window.innerWidth, Math.floor(window.innerHeight * 4 / 3));
    h = w;
  } else if (beside) {
    // The buttons and the large view take at least a third of the width.
    w = Math.floor(w * 0.62);
    h = window.innerHeight;
  } else if (narrow) {
    // Below the screen: the large view and the buttons, the page scrolling.
    h = Math.floor(window.innerHeight * 0.6);
  } else {
    h = window.innerHeight - height(['header', '#count-view', '#controls', 'footer', '#console']);
  }
  var width = Math.max(160, Math.min(w, Math.floor(h * 4 / 3)));
  canvas.style.width = width + 'px';
  canvas.style.height = Math.floor(width * 3 / 4) + 'px';
}

function setEnlarged(on) {
  stage.classList.toggle('enlarged', on);
  closeEnlarged.hidden = !on;
  layout();
  if (on) {
    stage.scrollTop = 0;
    stage.scrollLeft = 0;
  }
  // Keys typed next are the shell's either way.
  canvas.focus({ preventScroll: true });
}

closeEnlarged.addEventListener('click', function () { setEnlarged(false); });
window.addEventListener('resize', layout);
// Whatever grows around the screen (a note in the footer, the header's
// buttons wrapping) leaves it less room: a canvas laid out for more would
// reach under the header, which would then take the clicks on its top rows.
var around = new ResizeObserver(function () { layout(); });
['header', '#count-view', '#controls', 'footer', '#console'].forEach(function (s) {
  around.observe(document.querySelector(s));
});
document.addEventListener('fullscreenchange', layout);
document.getElementById('fullscreen').addEventListener('click', function () {
  stage.requestFullscreen();
  canvas.focus();
});

page.layout = layout;
page.isNarrow = function () { return !document.fullscreenElement && isNarrow(); };
page.enlarge = setEnlarged;
page.enlarged = function () { return stage.classList.contains('enlarged'); };
})();
