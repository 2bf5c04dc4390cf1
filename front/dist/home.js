// The landing page: its one action leads into the application's sign-in.
(function () {
  'use strict';
  var enter = document.getElementById('enter');
  if (!enter) return;
  enter.addEventListener('click', function (event) {
    event.preventDefault();
    window.location.assign('/auth');
  });
})();
