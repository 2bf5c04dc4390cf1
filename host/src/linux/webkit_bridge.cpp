// The page's end of the command channel. A call is a POST to the app origin's command path: the
// command in the path, JSON arguments or raw bytes in the body, the page's headers as given. The
// engine cannot say which frame sent a request, so the top-level documents of the app origin carry
// the launch key in a header; every other caller is answered as the remote page it is.
#include "gtk_backend.hpp"
#include "host/json.hpp"

namespace host::gtk {

std::string GtkBackend::bridge_script() const {
  return R"JS((function () {
  'use strict';
  var key = window.__PELORA_IPC_KEY__;
  try { delete window.__PELORA_IPC_KEY__; } catch (e) {}
  var ipc = window.__PELORA_IPC__ = window.__PELORA_IPC__ || {};
  var endpoint = 'pelora-app://localhost/__ipc/';
  // What a call touches is taken now, before any page script runs: a page that replaces fetch,
  // Headers or a prototype's method later never gets near the key. The request's options and
  // headers are objects without a prototype, so the engine reads nothing of the page's from them.
  var nativeFetch = window.fetch;
  var apply = Reflect.apply;
  var bare = Object.create.bind(Object, null);
  var ownKeys = Object.keys;
  var stringify = JSON.stringify;
  var encode = encodeURIComponent;
  var lower = String.prototype.toLowerCase;
  var then = Promise.prototype.then;
  var readJson = Response.prototype.json;
  var NativeHeaders = Headers;
  var headerNames = Headers.prototype.keys;
  var headerValue = Headers.prototype.get;
  var fromIterable = Array.from;
  var NativeBlob = typeof Blob === 'undefined' ? null : Blob;
  var blobBytes = NativeBlob ? NativeBlob.prototype.arrayBuffer : null;
  var isView = ArrayBuffer.isView;
  var NativeArrayBuffer = ArrayBuffer;
  var keyHeader = 'Pelora-Invoke-Key';
  // The engine declares no length for a request body; the bridge says a binary body's, so that the
  // native side refuses one too large unread. (A JSON body's would cost a pass over the text, and
  // its limit is small enough to read anyway.)
  var lengthHeader = 'Pelora-Body-Length';

  function send(command, body, sent) {
    if (key) sent[keyHeader] = key;
    var options = bare();
    options.method = 'POST';
    options.body = body;
    options.headers = sent;
    var answered = apply(then, apply(nativeFetch, window, [endpoint + encode(command), options]),
                         [function (response) { return apply(readJson, response, []); }]);
    return apply(then, answered, [function (answer) {
      if (answer && answer.ok) return answer.value;
      throw answer ? answer.error : 'no answer';
    }]);
  }

  ipc.post = function (command, payload, headers) {
    var sent = bare();
    var typed = false;
    if (headers) {
      var native = headers instanceof NativeHeaders;
      var names = native ? fromIterable(apply(headerNames, headers, [])) : ownKeys(headers);
      for (var i = 0; i < names.length; i++) {
        var name = String(names[i]);
        var folded = apply(lower, name, []);
        if (folded === 'pelora-invoke-key' || folded === 'pelora-body-length') continue;
        if (folded === 'content-type') typed = true;
        sent[name] = native ? apply(headerValue, headers, [name]) : String(headers[name]);
      }
    }
    if (payload instanceof NativeArrayBuffer || isView(payload)) {
      if (!typed) sent['Content-Type'] = 'application/octet-stream';
      sent[lengthHeader] = String(payload.byteLength);
      return send(command, payload, sent);
    }
    // The engine cannot hand a Blob's bytes over with the request: they are read here first.
    if (NativeBlob && payload instanceof NativeBlob) {
      if (!typed) sent['Content-Type'] = 'application/octet-stream';
      return apply(then, apply(blobBytes, payload, []), [function (bytes) {
        sent[lengthHeader] = String(bytes.byteLength);
        return send(command, bytes, sent);
      }]);
    }
    for (var name in sent) {
      if (apply(lower, name, []) === 'content-type') delete sent[name];
    }
    sent['Content-Type'] = 'application/json';
    return send(command, stringify(payload === undefined ? {} : payload), sent);
  };
})();)JS";
}

std::string GtkBackend::key_script() const {
  return "Object.defineProperty(window,'__PELORA_IPC_KEY__',{value:" + Json(launch_key_).dump() +
         ",configurable:true,enumerable:false,writable:false});";
}

}  // namespace host::gtk
