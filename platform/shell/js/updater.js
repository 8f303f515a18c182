// The updater's page interface: window.kavro.updater, added only when the
// bridge is there. The program updates itself natively; the page needs none
// of this, and the shell answers these commands itself.
(function () {
  'use strict';
  var kavro = window.kavro;
  if (!kavro || kavro.updater) return;
  function command(name) {
    return function (args) {
      return kavro.invoke('plugin:updater|' + name, args || {});
    };
  }
  kavro.updater = Object.freeze({
    check: command('check'),
    download: command('download'),
    install: command('install'),
    downloadAndInstall: command('download_and_install'),
  });
})();
