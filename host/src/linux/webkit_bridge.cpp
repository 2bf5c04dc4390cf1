// The page's end of the command channel. A call is a POST to the app origin's command path: the
// command in the path, JSON arguments or raw bytes in the body, the page's headers as given. The
// engine cannot say which frame sent a request, so the top-level documents of the app origin carry
// the launch key in a header; every other caller is answered as the remote page it is.
#include "gtk_backend.hpp"
#include "host/json.hpp"

namespace host::gtk {

std::string GtkBackend::bridge_script() const {
  return R"JS((function () {
  var key = window.__PELORA_IPC_KEY__;
  try { delete window.__PELORA_IPC_KEY__; } catch (e) {}
  var ipc = window.__PELORA_IPC__ = window.__PELORA_IPC__ || {};
  var endpoint = 'pelora-app://localhost/__ipc/';
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
      (typeof Blob !== 'undefined' && value instanceof Blob);
  }
  ipc.post = function (command, payload, headers) {
    var sent = {};
    if (headers) {
      var names = headers instanceof Headers ? Array.from(headers.keys()) : Object.keys(headers);
      names.forEach(function (name) {
        sent[name] = headers instanceof Headers ? headers.get(name) : String(headers[name]);
      });
    }
    var body;
    if (isBytes(payload)) {
      body = payload;
      if (!Object.keys(sent).some(function (n) { return n.toLowerCase() === 'content-type'; }))
        sent['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(payload === undefined ? {} : payload);
      sent['Content-Type'] = 'application/json';
    }
    if (key) sent['Pelora-Invoke-Key'] = key;
    return fetch(endpoint + encodeURIComponent(command), { method: 'POST', body: body, headers: sent })
      .then(function (response) { return response.json(); })
      .then(function (answer) {
        if (answer && answer.ok) return answer.value;
        throw answer ? answer.error : 'no answer';
      });
  };
})();)JS";
}

std::string GtkBackend::key_script() const {
  return "Object.defineProperty(window,'__PELORA_IPC_KEY__',{value:" + Json(launch_key_).dump() +
         ",configurable:true,enumerable:false,writable:false});";
}

}  // namespace host::gtk
