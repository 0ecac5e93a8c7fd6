// The control page's numbers, sizes and progress texts, in one place:
// counts grouped as the page's language writes them, sizes in decimal units
// (gigabytes from 10^9 bytes with one decimal below 10^10, megabytes from
// 10^6, kilobytes below), and the progress of a backup or a restore:
// "1,204 of 10,000 files · 1.2 of 4.8 GB · about 3 minutes left", or
// "Waiting for the server…" once nothing has moved for a while.
(function () {
  'use strict';

  function count(n) {
    var lang = (window.i18n && window.i18n.lang) || 'en';
    return (Number(n) || 0).toLocaleString(lang);
  }

  function unitFor(bytes, withKilo) {
    if (bytes >= 1e9) return { per: 1e9, decimals: bytes < 1e10 ? 1 : 0, name: 'GB' };
    if (bytes >= 1e6 || !withKilo) return { per: 1e6, decimals: 0, name: 'MB' };
    return { per: 1e3, decimals: 0, name: 'kB' };
  }

  function inUnit(bytes, u) {
    var v = bytes / u.per;
    return u.decimals ? v.toFixed(u.decimals) : String(Math.round(v));
  }

  // The account's sizes: megabytes at the least.
  function size(bytes) {
    var b = Number(bytes) || 0;
    var u = unitFor(b, false);
    return inUnit(b, u) + ' ' + t(u.name);
  }

  // A part of a total, both in the total's unit.
  function sizeOf(done, total) {
    var u = unitFor(total, true);
    return t('{done} of {total} {unit}', { done: inUnit(done, u), total: inUnit(total, u), unit: t(u.name) });
  }

  function timeLeft(seconds) {
    if (seconds < 60) return t('less than a minute left');
    if (seconds < 90 * 60) {
      return tn(Math.round(seconds / 60), 'about {n} minute left', 'about {n} minutes left');
    }
    if (seconds < 48 * 3600) {
      return tn(Math.round(seconds / 3600), 'about {n} hour left', 'about {n} hours left');
    }
    return tn(Math.round(seconds / 86400), 'about {n} day left', 'about {n} days left');
  }

  // `p`: files done and due, bytes done and due, seconds left (null until
  // the rate has settled) and whether the server has gone quiet.
  function progress(p) {
    var parts = [tn(p.filesTotal, '{done} of {total} file', '{done} of {total} files',
      { done: count(p.filesDone), total: count(p.filesTotal) })];
    if (p.bytesTotal > 0) parts.push(sizeOf(p.bytesDone, p.bytesTotal));
    if (p.waiting) {
      parts.push(t('Waiting for the server…'));
    } else if (typeof p.secondsLeft === 'number') {
      parts.push(timeLeft(p.secondsLeft));
    }
    return parts.join(' · ');
  }

  window.vqFormat = { count: count, size: size, sizeOf: sizeOf, timeLeft: timeLeft, progress: progress };
})();
