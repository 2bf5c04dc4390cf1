// The offline page's retry button: loading the page again is the retry.
(function () {
  'use strict';
  var retry = document.getElementById('retry');
  if (!retry) return;
  retry.addEventListener('click', function () {
    window.location.reload();
  });
})();
