// The browser's side of the web platform layer (platform/web.cpp), linked
// into kravik.js with --js-library. Every function here runs on the
// browser's main thread: the program's calls from its worker are proxied
// there and wait for the answer.
//
// The page (web/index.html) gives the canvas as Module.canvas and calls
// Module.kravikdeliver(name, bytes) with a chosen file; it may set
// Module.kravikwaitingfile, called when the program asks for a file, and
// Module.kravikplaying, called when the playback view first shows; it sets
// Module.kravikended once the player has ended.

mergeInto(LibraryManager.library, {
  $kravikweb: {
    // Indices into the shared flags, as in web.cpp.
    focus: 0,
    fileready: 1,
    audio: 2,
    played: 3,
    written: 4,
    underruns: 5,
    feeding: 6,
    keys: 16,
    count: 16 + 256,

    flags: null,     // Int32Array over the program's flags
    filename: 0,     // address of the program's file name buffer
    width: 640,
    height: 480,
    canvas: null,
    context2d: null,
    image: null,
    audiocontext: null,
    node: null,
    down: {},        // physical keys held, by KeyboardEvent.code
    sawloading: false,

    // Physical keys (KeyboardEvent.code) to the virtual key codes the
    // program polls. Either Ctrl, either Shift and both Enter keys count.
    codes: {
      'Enter': 0x0D, 'NumpadEnter': 0x0D, 'ShiftLeft': 0x10, 'ShiftRight': 0x10,
      'ControlLeft': 0x11, 'ControlRight': 0x11, 'Space': 0x20, 'PageUp': 0x21,
      'PageDown': 0x22, 'Home': 0x24, 'ArrowLeft': 0x25, 'ArrowUp': 0x26,
      'ArrowRight': 0x27, 'ArrowDown': 0x28, 'Insert': 0x2D, 'KeyO': 0x4F,
      'KeyP': 0x50, 'KeyR': 0x52, 'KeyS': 0x53
    },

    // The AudioWorklet that plays the sound ring: 128 samples per call,
    // converted as signed 16-bit / 32768; what the ring lacks is silence
    // and counted as an underrun while the ring is being fed. With capture
    // on (tests) it also posts what it played, in blocks.
    worklet: `
class KravikRing extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.flags = new Int32Array(o.memory.buffer, o.flags, 16);
    this.ring = new Int16Array(o.memory.buffer, o.ring, o.capacity);
    this.mask = o.capacity - 1;
    this.capture = o.capture ? new Int16Array(16384) : null;
    this.captured = 0;
    this.stopped = false;
    this.port.onmessage = () => { this.stopped = true; };
  }
  process(inputs, outputs) {
    const out = outputs[0][0];
    const f = this.flags;
    const played = Atomics.load(f, 3);
    const written = Atomics.load(f, 4);
    const ready = (written - played) >>> 0;
    const n = Math.min(out.length, ready);
    for (let i = 0; i < n; ++i) out[i] = this.ring[(played + i) & this.mask] / 32768;
    out.fill(0, n);
    if (n < out.length && Atomics.load(f, 6) === 1 && written !== 0) Atomics.add(f, 5, 1);
    if (n > 0) {
      Atomics.store(f, 3, (played + n) | 0);
      Atomics.notify(f, 3);
    }
    if (this.capture) {
      for (let i = 0; i < out.length; ++i) {
        this.capture[this.captured++] = i < n ? this.ring[(played + i) & this.mask] : 0;
      }
      if (this.captured === this.capture.length) {
        this.port.postMessage(this.capture.slice(0));
        this.captured = 0;
      }
    }
    return !this.stopped;
  }
}
registerProcessor('kravik-ring', KravikRing);
`,

    setkey: function(vk, down, first) {
      var f = kravikweb.flags;
      if (down) {
        Atomics.or(f, kravikweb.keys + vk, first ? 3 : 1);
      } else {
        Atomics.and(f, kravikweb.keys + vk, ~1);
      }
    },

    releaseall: function() {
      kravikweb.down = {};
      for (var vk = 0; vk < 256; ++vk) Atomics.store(kravikweb.flags, kravikweb.keys + vk, 0);
    },

    // Keys belong to the program unless a control of the page has them.
    ours: function(event) {
      var t = event.target;
      var tag = t && t.tagName ? t.tagName.toLowerCase() : '';
      return !(tag === 'input' || tag === 'button' || tag === 'a' || tag === 'select' || tag === 'textarea');
    },

    onkey: function(event) {
      var vk = kravikweb.codes[event.code];
      if (vk === undefined || !kravikweb.ours(event)) return;
      event.preventDefault();
      var down = event.type === 'keydown';
      if (down) {
        // A key already down when the page got the keyboard (the Enter
        // that closed the file chooser, say) comes first as a repeat. It
        // is no press: it stays up for the program until pressed again.
        if (event.repeat && !kravikweb.down[event.code]) return;
        kravikweb.down[event.code] = true;
      } else {
        delete kravikweb.down[event.code];
        // The other key of a pair may still be held.
        for (var code in kravikweb.down) {
          if (kravikweb.codes[code] === vk) return;
        }
      }
      kravikweb.setkey(vk, down, down && !event.repeat);
    },

    onfocus: function() {
      var focused = document.hasFocus() && !document.hidden;
      Atomics.store(kravikweb.flags, kravikweb.focus, focused ? 1 : 0);
      // Key releases are not seen while the page is in the background.
      if (!focused) kravikweb.releaseall();
    },

    resumeaudio: function() {
      var c = kravikweb.audiocontext;
      if (c && c.state !== 'running' && c.state !== 'closed') c.resume();
    },

    // Samples played and heard by now: the worklet's count less the
    // latency from the worklet to the speaker.
    heard: function() {
      var played = Atomics.load(kravikweb.flags, kravikweb.played);
      var c = kravikweb.audiocontext;
      var latency = c ? ((c.outputLatency || 0) + (c.baseLatency || 0)) : 0;
      return (played - Math.round(latency * 48000)) >>> 0;
    },

    // One animation frame: the newest frame the program presented whose
    // time has come goes to the canvas.
    animate: function() {
      // Once the player has ended the canvas keeps its last picture.
      if (Module.kravikended) return;
      requestAnimationFrame(kravikweb.animate);
      var p = _kravikwebframe(kravikweb.heard()) >>> 0;
      if (!p) return;
      var phase = _kravikwebframephase();
      kravikweb.image.data.set(HEAPU8.subarray(p, p + kravikweb.width * kravikweb.height * 4));
      _kravikwebframedone();
      kravikweb.context2d.putImageData(kravikweb.image, 0, 0);
      // The moments the loading screens and then the playback view first
      // appeared, for the page and its tests.
      var t = Module.kraviktimes;
      if (phase !== 0 && !kravikweb.sawloading) {
        kravikweb.sawloading = true;
        t.loadscreen = performance.now();
      } else if (phase === 2 && t.synthesis === undefined) {
        t.synthesis = performance.now();
      } else if (phase === 0 && kravikweb.sawloading && t.playback === undefined) {
        t.playback = performance.now();
        if (Module.kravikplaying) Module.kravikplaying();
      }
    },

    // A file the program completed in /downloads goes to the browser's
    // downloads and leaves the file system.
    download: function(path) {
      var bytes = FS.readFile(path);
      FS.unlink(path);
      var url = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
      var a = document.createElement('a');
      a.href = url;
      a.download = path.substring(path.lastIndexOf('/') + 1);
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function() { URL.revokeObjectURL(url); }, 60000);
    }
  },

  kravikwebstart__deps: ['$kravikweb', '$FS', 'kravikwebframe', 'kravikwebframephase', 'kravikwebframedone'],
  kravikwebstart__proxy: 'sync',
  kravikwebstart__sig: 'viiiii',
  kravikwebstart: function(flags, filename, title, width, height) {
    var k = kravikweb;
    k.flags = new Int32Array(wasmMemory.buffer, flags >>> 0, k.count);
    k.filename = filename >>> 0;
    k.width = width;
    k.height = height;
    Module.kraviktimes = Module.kraviktimes || {};
    document.title = UTF8ToString(title);

    k.canvas = Module.canvas;
    k.context2d = k.canvas.getContext('2d');
    k.image = k.context2d.createImageData(width, height);
    requestAnimationFrame(k.animate);

    window.addEventListener('keydown', k.onkey, true);
    window.addEventListener('keyup', k.onkey, true);
    window.addEventListener('focus', k.onfocus);
    window.addEventListener('blur', k.onfocus);
    document.addEventListener('visibilitychange', k.onfocus);
    k.onfocus();

    // Files: the page hands them over; the program takes one when it asks.
    Module.kravikdeliver = function(name, bytes) {
      // A plain name of at most 255 bytes, in the folder the program reads.
      name = String(name).replace(/[\/\\\u0000]/g, '_');
      if (name === '' || name === '.' || name === '..') name = 'song.mid';
      while (lengthBytesUTF8(name) > 255) name = name.substring(0, name.length - 1);
      FS.writeFile('/files/' + name, bytes);
      stringToUTF8(name, k.filename, 256);
      Atomics.store(k.flags, k.fileready, 1);
      Atomics.notify(k.flags, k.fileready);
    };
    if (Module.kravikpending) {
      Module.kravikdeliver(Module.kravikpending.name, Module.kravikpending.bytes);
      delete Module.kravikpending;
    }

    // The save dialog's files: a completed one (renamed from its temporary
    // name when whole) is downloaded.
    var rename = FS.rename;
    FS.rename = function(from, to) {
      rename(from, to);
      if (to.indexOf('/downloads/') === 0) k.download(to);
    };
    // A download is held whole in the page's memory until it is handed to
    // the browser: a file in /downloads that would grow past what one
    // buffer of the page holds (2 GiB; Module.kravikdownloadlimit for the
    // tests) is refused as a full disk is, so the save fails and the player
    // goes on, rather than the page running out of memory.
    var write = FS.write;
    FS.write = function(stream, buffer, offset, length, position, canOwn) {
      var limit = Module.kravikdownloadlimit || 2147483647;
      var at = typeof position === 'number' ? position : stream.position;
      if (stream.path && stream.path.indexOf('/downloads/') === 0 && at + length > limit) {
        throw new FS.ErrnoError({{{ cDefine('ENOSPC') }}});
      }
      return write(stream, buffer, offset, length, position, canOwn);
    };

    // Web Audio: the context starts suspended where the browser wants a
    // gesture first; every key press and click asks it to run.
    try {
      k.audiocontext = new AudioContext({sampleRate: 48000, latencyHint: 'interactive'});
      Module.kravikaudiocontext = k.audiocontext;
      var url = URL.createObjectURL(new Blob([k.worklet], {type: 'text/javascript'}));
      k.audiocontext.audioWorklet.addModule(url).then(function() {
        Atomics.store(k.flags, k.audio, 1);
      }, function(e) {
        err('kravik: the sound worklet did not load: ' + e);
        Atomics.store(k.flags, k.audio, -1);
      });
    } catch (e) {
      err('kravik: no Web Audio: ' + e);
      Atomics.store(k.flags, k.audio, -1);
    }
    ['keydown', 'mousedown', 'pointerdown', 'touchstart'].forEach(function(type) {
      window.addEventListener(type, k.resumeaudio, true);
    });
  },

  kravikwebwaitfile__deps: ['$kravikweb'],
  kravikwebwaitfile__proxy: 'sync',
  kravikwebwaitfile__sig: 'v',
  kravikwebwaitfile: function() {
    if (Module.kravikwaitingfile) Module.kravikwaitingfile();
  },

  kravikwebaudioopen__deps: ['$kravikweb'],
  kravikwebaudioopen__proxy: 'sync',
  kravikwebaudioopen__sig: 'iii',
  kravikwebaudioopen: function(ring, capacity) {
    var k = kravikweb;
    try {
      var capture = !!Module.kravikcapture;
      k.node = new AudioWorkletNode(k.audiocontext, 'kravik-ring', {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        processorOptions: {
          memory: wasmMemory,
          flags: k.flags.byteOffset,
          ring: ring >>> 0,
          capacity: capacity,
          capture: capture
        }
      });
      if (capture) {
        Module.kravikrecording = [];
        k.node.port.onmessage = function(e) { Module.kravikrecording.push(e.data); };
      }
      k.node.connect(k.audiocontext.destination);
      k.resumeaudio();
      return 0;
    } catch (e) {
      err('kravik: the sound worklet did not start: ' + e);
      return 1;
    }
  },

  kravikwebaudioclose__deps: ['$kravikweb'],
  kravikwebaudioclose__proxy: 'sync',
  kravikwebaudioclose__sig: 'v',
  kravikwebaudioclose: function() {
    var k = kravikweb;
    if (!k.node) return;
    k.node.port.postMessage('stop');
    k.node.disconnect();
    k.node = null;
  },

  // The machine's memory in bytes where the browser tells it, else 0.
  kravikwebmemory__proxy: 'sync',
  kravikwebmemory__sig: 'd',
  kravikwebmemory: function() {
    var gib = navigator.deviceMemory;
    return gib ? gib * 1073741824 : 0;
  }
});
