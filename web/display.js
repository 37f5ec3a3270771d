// The PC's picture on the page's canvas, built into the module (--pre-js):
// the module hands over the rows of its picture that changed, and they are
// drawn once a display frame, so a picture changing faster than the display
// (or while the tab is hidden) costs nothing extra.
// The 2-D canvas (the way unless asked otherwise) takes the picture already
// scaled by the platform's own scaler to the canvas's size in device pixels,
// and shows those pixels as they are: exactly what the native window shows
// at that size. "?display=webgl" in the page's address asks for WebGL
// instead, which takes the palette's indices and the palette and scales on
// the GPU, by the whole factor and then repeating pixels: not the window's
// picture, so never chosen by itself.
var starfieldScreen = (function () {
  'use strict';
  var canvas = null;
  var gl = null; // the WebGL way's state, when it is the way
  var plain = null; // the 2-D way's state
  var picture = { pointer: 0, width: 0, height: 0, first: 0, end: 0, palette: null, paletteChanged: false };
  var frameAsked = 0;

  function wanted() {
    return new URLSearchParams(location.search).get('display') === 'webgl' ? 'webgl' : '2d';
  }

  function shader(context, kind, source) {
    var s = context.createShader(kind);
    context.shaderSource(s, source);
    context.compileShader(s);
    return s;
  }

  function startWebgl() {
    var c = canvas.getContext('webgl', { alpha: false, antialias: false, depth: false, preserveDrawingBuffer: true });
    if (!c) return null;
    var program = c.createProgram();
    c.attachShader(program, shader(c, c.VERTEX_SHADER,
      'attribute vec2 at; varying vec2 place;' +
      'void main() { place = vec2(at.x + 1.0, 1.0 - at.y) * 0.5; gl_Position = vec4(at, 0.0, 1.0); }'));
    // The index in the red channel as 0..1; the palette's texel centres are (i + 0.5) / 256.
    c.attachShader(program, shader(c, c.FRAGMENT_SHADER,
      'precision mediump float; uniform sampler2D indices; uniform sampler2D palette; varying vec2 place;' +
      'void main() { float i = texture2D(indices, place).r * 255.0;' +
      ' gl_FragColor = texture2D(palette, vec2((i + 0.5) / 256.0, 0.5)); }'));
    c.linkProgram(program);
    if (!c.getProgramParameter(program, c.LINK_STATUS)) return null;
    c.useProgram(program);
    var corners = c.createBuffer();
    c.bindBuffer(c.ARRAY_BUFFER, corners);
    c.bufferData(c.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), c.STATIC_DRAW);
    var at = c.getAttribLocation(program, 'at');
    c.enableVertexAttribArray(at);
    c.vertexAttribPointer(at, 2, c.FLOAT, false, 0, 0);
    function texture(unit, name) {
      var t = c.createTexture();
      c.activeTexture(c.TEXTURE0 + unit);
      c.bindTexture(c.TEXTURE_2D, t);
      c.texParameteri(c.TEXTURE_2D, c.TEXTURE_MIN_FILTER, c.NEAREST);
      c.texParameteri(c.TEXTURE_2D, c.TEXTURE_MAG_FILTER, c.NEAREST);
      c.texParameteri(c.TEXTURE_2D, c.TEXTURE_WRAP_S, c.CLAMP_TO_EDGE);
      c.texParameteri(c.TEXTURE_2D, c.TEXTURE_WRAP_T, c.CLAMP_TO_EDGE);
      c.uniform1i(c.getUniformLocation(program, name), unit);
      return t;
    }
    var state = { context: c, indices: texture(0, 'indices'), palette: texture(1, 'palette'), width: 0, height: 0 };
    c.activeTexture(c.TEXTURE1);
    c.texImage2D(c.TEXTURE_2D, 0, c.RGBA, 256, 1, 0, c.RGBA, c.UNSIGNED_BYTE, null);
    c.activeTexture(c.TEXTURE0);
    c.pixelStorei(c.UNPACK_ALIGNMENT, 1);
    return state;
  }

  // The canvas's box in device pixels, as the page lays it out: measured
  // when the layout changes, not for every picture.
  var box = { width: 1, height: 1 };
  var observer = null;

  function measure() {
    var ratio = window.devicePixelRatio || 1;
    var r = canvas.getBoundingClientRect();
    var width = Math.max(1, Math.round(r.width * ratio));
    var height = Math.max(1, Math.round(r.height * ratio));
    if (width === box.width && height === box.height) return;
    box.width = width;
    box.height = height;
    if (gl) {
      redrawAll();
    } else if (Module['starfieldWake']) {
      // The module scales the picture again to the new size.
      Module['starfieldWake']();
    }
  }

  function start(selector) {
    canvas = document.querySelector(selector);
    if (!canvas) return 0;
    if (wanted() === 'webgl') gl = startWebgl();
    if (!gl) plain = { context: canvas.getContext('2d') };
    box.width = box.height = 0;
    measure();
    if (window.ResizeObserver && !observer) {
      observer = new ResizeObserver(function () {
        if (canvas) measure();
      });
    }
    if (observer) {
      observer.disconnect();
      observer.observe(canvas);
    }
    Module['starfieldDrawing'] = gl ? 'webgl' : '2d';
    return gl ? 2 : 1;
  }

  function drawWebgl() {
    var c = gl.context;
    var p = picture;
    var rows = HEAPU8.subarray(p.pointer + p.first * p.width, p.pointer + p.end * p.width);
    if (gl.width !== p.width || gl.height !== p.height) {
      gl.width = p.width;
      gl.height = p.height;
      c.texImage2D(c.TEXTURE_2D, 0, c.LUMINANCE, p.width, p.height, 0, c.LUMINANCE, c.UNSIGNED_BYTE, null);
    }
    c.texSubImage2D(c.TEXTURE_2D, 0, 0, p.first, p.width, p.end - p.first, c.LUMINANCE, c.UNSIGNED_BYTE, rows);
    if (p.paletteChanged) {
      c.activeTexture(c.TEXTURE1);
      c.texSubImage2D(c.TEXTURE_2D, 0, 0, 0, 256, 1, c.RGBA, c.UNSIGNED_BYTE, p.palette);
      c.activeTexture(c.TEXTURE0);
    }
    // The largest whole factor that fits the box; the browser stretches the
    // rest by repeating pixels.
    var k = Math.max(1, Math.min(Math.floor(box.width / p.width), Math.floor(box.height / p.height)));
    if (canvas.width !== p.width * k || canvas.height !== p.height * k) {
      canvas.width = p.width * k;
      canvas.height = p.height * k;
      canvas.style.imageRendering = 'pixelated';
    }
    c.viewport(0, 0, canvas.width, canvas.height);
    c.drawArrays(c.TRIANGLE_STRIP, 0, 4);
  }

  // The module's pixels as they are, one canvas pixel each.
  function drawPlain() {
    var p = picture;
    if (canvas.width !== p.width || canvas.height !== p.height) {
      canvas.width = p.width;
      canvas.height = p.height;
      p.first = 0;
      p.end = p.height;
    }
    var pixels = new Uint8ClampedArray(HEAPU8.buffer, p.pointer, p.width * p.height * 4);
    plain.context.putImageData(new ImageData(pixels, p.width, p.height), 0, 0, 0, p.first, p.width, p.end - p.first);
  }

  // The rows changed since the last frame drawn, at once.
  function draw() {
    frameAsked = 0;
    var p = picture;
    if (p.end <= p.first || !canvas) return;
    if (gl) drawWebgl(); else drawPlain();
    p.first = p.end = 0;
    p.paletteChanged = false;
    Module['starfieldPictures'] = (Module['starfieldPictures'] || 0) + 1;
  }

  function ask() {
    if (!frameAsked) frameAsked = requestAnimationFrame(draw);
  }

  function redrawAll() {
    if (picture.width) {
      picture.first = 0;
      picture.end = picture.height;
      ask();
    }
  }

  // A change of the device's pixel ratio (zoom) shows as a resize of the window.
  window.addEventListener('resize', function () {
    if (canvas) measure();
  });

  return {
    start: start,
    // The canvas's size in device pixels, for the module's scaler.
    size: function () {
      return box;
    },
    // Rows first..end - 1 of a picture at pointer changed: RGBA pixels at
    // the canvas's size for the 2-D way, palette indices for WebGL (with its
    // palette at palette, RGBA, when changed).
    show: function (pointer, width, height, first, end, palette) {
      var p = picture;
      if (p.width !== width || p.height !== height || p.pointer !== pointer) {
        p.width = width;
        p.height = height;
        p.pointer = pointer;
        p.first = 0;
        p.end = height;
      } else if (p.end > p.first) {
        p.first = Math.min(p.first, first);
        p.end = Math.max(p.end, end);
      } else {
        p.first = first;
        p.end = end;
      }
      if (palette) {
        p.palette = HEAPU8.slice(palette, palette + 1024);
        p.paletteChanged = true;
      }
      ask();
    },
    // The program ends: what waits is drawn now, while its memory holds it.
    flush: function () {
      if (frameAsked) {
        cancelAnimationFrame(frameAsked);
        draw();
      }
    }
  };
})();
