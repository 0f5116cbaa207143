// window.__SHELL__, as the page sees it:
//
//   invoke(name, args)          -> Promise: resolves with the JSON answer, rejects with the
//                                  failure value (a string). args: an object (default {}),
//                                  or an ArrayBuffer / typed array sent as raw bytes.
//   transformCallback(fn, once) -> a callback id, passed as `handler` to plugin:event|listen
//   unregisterCallback(id)
//   listen(event, fn)           -> Promise of an unlisten function; fn gets {event, id, payload}
//
// The URL opener's link handling and the drag-region marker (data-shell-drag-region) live
// here as well. The program calls __emit and __emitBatch to deliver events, and __piece
// to send a large answer ahead in pieces; an answer starting "3" + key + line feed drops
// the pieces filed under that key before the rest of it is read.
#include "webshell/gtk/bridge_script.h"

#include "webshell/gtk/shell.h"
#include "webshell/ipc_message.h"

namespace webshell::gtk {

namespace {

// A raw literal, so a backslash sequence such as `\n` reaches JavaScript as typed; the text must
// not contain the closing delimiter. An answer's first character tells `invoke` what follows: "1"
// resolves with the JSON after it, "2" joins the pieces filed under the key after it, and "3"
// drops pieces and reads on. Other characters reject. So "3k", a line feed and "1true" forget the
// pieces of k and resolve with true. Text that is not JSON after "1" is passed on as a plain
// string, while joined pieces that do not parse reject the call.
constexpr const char* kSource = R"JS((function () {
  'use strict';
  if (location.protocol !== '@SCHEME@:' || window.__SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['@HANDLER@'];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var TOKEN = '@TOKEN@';
  var MAX = @MAX@;
  var callbacks = new Map();
  var pieces = new Map();
  var nextCallback = 1;

  function transformCallback(fn, once) {
    if (typeof fn !== 'function') throw new TypeError('a callback must be a function');
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  function bytesText(data) {
    var u8 = data instanceof ArrayBuffer ? new Uint8Array(data)
                                         : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var parts = [];
    for (var i = 0; i < u8.length; i += 0x8000)
      parts.push(String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000)));
    return parts.join('');
  }

  function tooLarge(cmd) {
    return 'IPC payload for command ' + cmd + ' is larger than the limit of ' + MAX + ' bytes';
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string' || cmd.length === 0 || /[\u0000-\u001f\u007f]/.test(cmd)) {
        reject('invalid command name');
        return;
      }
      var kind, body;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          if (args.byteLength > MAX) { reject(tooLarge(cmd)); return; }
          kind = 'B';
          body = bytesText(args);
        } else {
          kind = 'J';
          body = JSON.stringify(args === undefined ? {} : args);
          if (body === undefined) body = 'null';
        }
      } catch (e) {
        reject('invalid IPC payload for command ' + cmd + ': ' + (e && e.message ? e.message : String(e)));
        return;
      }
      if (body.length > MAX) { reject(tooLarge(cmd)); return; }
      post(TOKEN + '\n' + kind + '\n' + cmd + '\n' + body).then(function (reply) {
        if (typeof reply !== 'string' || reply.length === 0) {
          reject('Command ' + cmd + ' ended without an answer');
          return;
        }
        var value;
        // Pieces sent ahead that this answer replaces: dropped, whatever follows.
        while (reply.charCodeAt(0) === 51) {
          var end = reply.indexOf('\n');
          if (end < 0) { reject('Command ' + cmd + ' gave an unreadable answer'); return; }
          pieces.delete(reply.slice(1, end));
          reply = reply.slice(end + 1);
        }
        if (reply.charCodeAt(0) === 50) {
          // A large answer came ahead in pieces, filed under the key that follows.
          var key = reply.slice(1);
          var text = (pieces.get(key) || []).join('');
          pieces.delete(key);
          try { resolve(JSON.parse(text)); } catch (e) { reject('Command ' + cmd + ' gave an unreadable answer'); }
          return;
        }
        try { value = JSON.parse(reply.slice(1)); } catch (e) { value = reply.slice(1); }
        if (reply.charCodeAt(0) === 49) resolve(value); else reject(value);
      }, function (e) {
        reject(e && e.message ? e.message : String(e));
      });
    });
  }

  function listen(event, fn) {
    var handler = transformCallback(fn);
    return invoke('plugin:event|listen', { event: event, handler: handler }).then(function (id) {
      return function unlisten() {
        callbacks.delete(handler);
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    }, function (e) {
      callbacks.delete(handler);
      throw e;
    });
  }

  function emit(event, payload, targets) {
    for (var i = 0; i < targets.length; i++) {
      var cb = callbacks.get(targets[i][0]);
      if (!cb) continue;
      if (cb.once) callbacks.delete(targets[i][0]);
      try { cb.fn({ event: event, id: targets[i][1], payload: payload }); } catch (e) { console.error(e); }
    }
  }

  // [key, text]: one argument, so that the program's script is a plain JSON call.
  function piece(p) {
    var key = p[0], text = p[1];
    var list = pieces.get(key);
    if (!list) pieces.set(key, list = []);
    list.push(text);
  }

  // Makers of payloads from rows, one per shape whose names are all plain identifiers: an
  // object literal of fixed keys is built far faster than keys added one by one. Names
  // are checked before they go into the source; other shapes get null and the slow way.
  var makers = new Map();
  var PLAIN = /^[A-Za-z_$][0-9A-Za-z_$]*$/;
  function maker(base, key, keys, at) {
    if (!base || typeof base !== 'object' || Array.isArray(base)) return null;
    var names = Object.keys(base);
    var shape = JSON.stringify([names, key, keys, at]);
    var made = makers.get(shape);
    if (made !== undefined) return made;
    made = null;
    var all = names.concat([key], keys);
    var plain = names.indexOf(key) < 0 && new Set(keys).size === keys.length &&
      all.every(function (k) { return typeof k === 'string' && PLAIN.test(k) && k !== '__proto__'; });
    if (plain) {
      // Fixed values from c, in the order of their places; the others from the row.
      var f = 0, v = 0;
      var source = 'return{' + names.map(function (k) { return k + ':b.' + k + ','; }).join('') + key + ':{' +
        keys.map(function (k, i) { return k + (at[f] === i ? ':c[' + f++ + ']' : ':r[' + v++ + ']'); }).join(',') + '}}';
      try { made = new Function('b', 'r', 'c', source); } catch (e) { made = null; }
    }
    if (makers.size >= 64) makers.clear();
    makers.set(shape, made);
    return made;
  }

  // Many events in one evaluation, in order; each as emit() delivers it. Each group is
  // [event, targets, payload...], or [0, event, targets, base, key, recordKeys, fixedAt,
  // fixedValues, row...] for payloads that are `base` with `key` added last, holding the
  // record of those keys, with the fixed values at their places (increasing) and the
  // row's values in the others, or [1, event, targets, text...] for payloads read from
  // text.
  function emitBatch(list) {
    for (var i = 0; i < list.length; i++) {
      var group = list[i];
      if (group[0] === 0) {
        var base = group[3], key = group[4], keys = group[5], at = group[6], fixed = group[7];
        var n = keys.length, m;
        var make = maker(base, key, keys, at);
        if (make) {
          for (m = 8; m < group.length; m++) emit(group[1], make(base, group[m], fixed), group[2]);
          continue;
        }
        for (m = 8; m < group.length; m++) {
          var row = group[m], record = {};
          for (var j = 0, f = 0, v = 0; j < n; j++) record[keys[j]] = at[f] === j ? fixed[f++] : row[v++];
          var payload = Object.assign({}, base);
          payload[key] = record;
          emit(group[1], payload, group[2]);
        }
        continue;
      }
      if (group[0] === 1) {
        for (m = 3; m < group.length; m++) {
          var parsed;
          try { parsed = JSON.parse(group[m]); } catch (e) { console.error(e); continue; }
          emit(group[1], parsed, group[2]);
        }
        continue;
      }
      for (var k = 2; k < group.length; k++) emit(group[0], group[k], group[1]);
    }
  }

  // URL opener: links meant for a new window that leave the page go to the system browser.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var path = e.composedPath ? e.composedPath() : [e.target];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.localName === 'a' && n.href) { link = n; break; }
    }
    if (!link) return;
    var href = typeof link.href === 'string' ? link.href : link.href.baseVal;
    var target = typeof link.target === 'string' ? link.target : (link.target && link.target.baseVal);
    var url;
    try { url = new URL(href, location.href); } catch (_) { return; }
    if ((target === '_blank' || e.ctrlKey || e.shiftKey) && url.origin !== location.origin &&
        /^(https?|mailto|tel):$/.test(url.protocol)) {
      e.preventDefault();
      invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
    }
  });

  // Drag region: a primary press on the marked element itself moves the window; a double
  // press toggles maximise.
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || !t.hasAttribute || !t.hasAttribute('data-shell-drag-region')) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, {}).catch(function (err) { console.error(err); });
  });

  var shell = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    listen: listen,
    __emit: emit,
    __emitBatch: emitBatch,
    __piece: piece
  });
  Object.defineProperty(window, '__SHELL__', { value: shell, writable: false, configurable: false });
})();
)JS";

// Replaces every occurrence in place, reading left to right. `from` must not be empty: an empty
// text matches at each position, also at the end of the string, so the loop would keep inserting
// `to` or stand still and never finish. An empty `to` is fine and simply removes the matches. When
// nothing matches, the string stays as it was.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The step runs after the replacement, so `p + to.size()` is the first character behind the
  // inserted text, and a `to` that contains `from` is not expanded again. With "@X@" to "yy",
  // "a@X@b@X@" matches at 1, becomes "ayyb@X@", is searched on from 3 and matches at 4. The next
  // search starts at 6, the end of "ayybyy", and finds nothing.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

}  // namespace

// Fills the four placeholders of the template and returns the script for one token. The values go
// in as they are, without escaping: scheme, handler and token land inside single-quoted JavaScript
// strings, so a quote, a backslash or a line break in one of them would break the whole script or
// change its meaning. The replacements also run one after the other over the same text, so a value
// that contained a later placeholder would have it expanded too.
std::string bridge_script(const std::string& token) {
  // A fresh copy for each call: the template keeps its placeholders, and the next call can fill in
  // another token.
  std::string s = kSource;
  // The bare scheme name, without a colon: the template adds the colon itself, since
  // `location.protocol` includes it. It has to be the name the pages are served under, as on other
  // pages the script returns before it defines anything. The same early return makes a second run
  // in one page harmless to the callbacks and pieces already held, because `window.__SHELL__`
  // exists by then.
  replace_all(s, "@SCHEME@", kScheme);
  // The key the script looks up in `window.webkit.messageHandlers`, so it must be the name the
  // handler is registered under. If there is no such handler the script stops quietly and the page
  // gets no `window.__SHELL__`. The handler also has to be one that replies: `invoke` calls `then`
  // on what `postMessage` returns and settles the page's promise from that answer.
  replace_all(s, "@HANDLER@", kMessageHandler);
  // The token opens each message, followed by the kind, the command and the body, with a line feed
  // between them: token, "J", "plugin:event|listen", then the arguments as JSON. A token with a
  // line feed of its own would shift these fields. Command names with control characters are
  // rejected in the page for the same reason, while the body comes last and may contain line feeds
  // freely.
  replace_all(s, "@TOKEN@", token);
  // Goes in without quotes, as a number, and also appears in the text of the "larger than the
  // limit" failure. Raw bytes are measured before they are converted, so an oversized buffer is
  // refused without building its text. That text has one character per byte, which keeps its
  // length equal to the byte count. It is built in runs of 0x8000 bytes because a single call
  // cannot take an unlimited number of arguments.
  replace_all(s, "@MAX@", std::to_string(ipc::kMaxMessageBytes));
  return s;
}

}  // namespace webshell::gtk
