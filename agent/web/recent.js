// The control page's "Recent backups" card, the choice of a notice after
// every backup, "Quit Velquin Backup" and the texts that depend on whether a
// tray shows the agent. The page hands in its helpers (`api`, `esc`) and
// asks for the card's HTML on each redraw; the runs come from
// GET /api/history, read again whenever a pass or a restore has ended.
(function () {
  'use strict';

  window.VelquinRecent = function (page) {
    var api = page.api, esc = page.esc;
    var history = { runs: [], notify_each_pass: false, tray: true };
    var seenRun = null;
    var open = {};
    var quitting = false;

    // A run's end, today as its time only.
    function when(iso) {
      var d = new Date(iso);
      var locale = { fr: 'fr-CA', zh: 'zh-CN' }[i18n.lang] || i18n.lang;
      var time = d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
      if (d.toDateString() === new Date().toDateString()) return t('today {time}', { time: time });
      return d.toLocaleDateString(locale, { month: 'short', day: 'numeric' }) + ' ' + time;
    }

    function outcome(run) {
      if (run.outcome === 'stopped') return t('stopped');
      if (run.outcome === 'could_not_run') return t("couldn't run");
      if (run.failed > 0) return tn(run.failed, '{n} file failed', '{n} files failed');
      return run.kind === 'restore' ? t('all files restored') : t('all files backed up');
    }

    // "Last backup today 14:02 — 3 files failed", for the status card.
    function lastBackupLine() {
      for (var i = 0; i < history.runs.length; i++) {
        var run = history.runs[i];
        if (run.kind === 'backup') return t('Last backup {when} — {outcome}', { when: when(run.end), outcome: outcome(run) });
      }
      return '';
    }

    function counts(run) {
      if (run.kind === 'restore') {
        return t('{done} restored, {failed} failed', { done: run.uploaded, failed: run.failed });
      }
      return t('{up} uploaded, {same} unchanged, {failed} failed', { up: run.uploaded, same: run.unchanged, failed: run.failed });
    }

    function runRow(run, i) {
      // Each translated piece in an element of its own, as the translation audit reads them.
      var h = '<div class="run" data-run="' + i + '"><div class="row spread"><div>' +
        '<div class="name"><span>' + esc(run.kind === 'restore' ? t('Restore') : t('Backup')) + '</span>' +
        '<span data-no-i18n> · ' + esc(when(run.end)) + '</span></div>' +
        '<div class="meta' + (run.failed > 0 || run.outcome === 'could_not_run' ? ' bad' : '') + '"><span>' +
        esc(outcome(run)) + '</span><span data-no-i18n> · </span><span>' + esc(counts(run)) + '</span></div>' +
        '</div>';
      if (run.failures && run.failures.length) {
        h += '<button class="link" data-recent="toggle" data-run="' + i + '">' +
          esc(open[run.start] ? t('Hide failed files') : t('Show failed files')) + '</button>';
      }
      h += '</div>';
      if (open[run.start]) {
        h += '<ul class="failed-files small">' + run.failures.map(function (f) {
          return '<li><span data-no-i18n>' + esc(f.path) + '</span><br><span class="muted">' + esc(reason(f)) + '</span></li>';
        }).join('') + '</ul>';
      }
      return h + '</div>';
    }

    // The plain sentence of a failed file's class, translated as the status card's.
    function reason(f) {
      return page.plainError({ last_error_kind: f.kind, last_error: f.reason, last_error_path: f.path });
    }

    function card() {
      var h = '<div class="card" id="recent"><h2>' + esc(t('Recent backups')) + '</h2>';
      if (!history.runs.length) {
        h += '<p class="muted small">' + esc(t('No backups yet.')) + '</p>';
      } else {
        h += history.runs.map(runRow).join('');
      }
      h += '<label class="switch"><input type="checkbox" data-recent="each"' + (history.notify_each_pass ? ' checked' : '') +
        '><span>' + esc(t('Tell me when each backup finishes')) + '</span></label>';
      return h + '</div>';
    }

    function quitCard() {
      return '<div class="row" style="justify-content:center;margin-bottom:14px">' +
        '<button data-recent="quit" id="quit">' + esc(t('Quit Velquin Backup')) + '</button></div>';
    }

    function closingText() {
      return history.tray
        ? t('You can close this window — Velquin Backup keeps working from the system tray.')
        : t('You can close this window — Velquin Backup keeps running in the background. To stop it, choose Quit Velquin Backup.');
    }

    function reopenText() {
      return history.tray ? t('Reopen Velquin from your system tray.') : t('Start Velquin Backup again from your applications menu.');
    }

    // Reads the history when the page opens and after every run.
    async function update(s) {
      var mark = ((s.sync || {}).last_run_at || '') + '|' + ((s.restore || {}).finished ? 'r' : '') + (s.restore || {}).done;
      if (mark === seenRun) return false;
      try {
        history = await api('GET', '/api/history?lang=' + encodeURIComponent(i18n.lang));
      } catch (e) {
        return false;
      }
      seenRun = mark;
      return true;
    }

    async function onClick(ev) {
      var el = ev.target.closest('[data-recent]');
      if (!el) return;
      var what = el.getAttribute('data-recent');
      if (what === 'toggle') {
        var run = history.runs[Number(el.getAttribute('data-run'))];
        open[run.start] = !open[run.start];
        page.redraw();
      } else if (what === 'quit') {
        if (!window.confirm(t('Quit Velquin Backup? Nothing is backed up until it starts again.'))) return;
        quitting = true;
        try {
          await api('POST', '/api/quit');
        } catch (e) {
          quitting = false;
          window.alert(e.message);
          return;
        }
        document.getElementById('content').innerHTML = '<div class="card" id="quit-done"><h2>' +
          esc(t('Velquin Backup has quit.')) + '</h2><p class="muted">' + esc(t('You can close this window.')) + '</p></div>';
      }
    }

    async function onChange(ev) {
      var el = ev.target;
      if (el.getAttribute('data-recent') !== 'each') return;
      var on = el.checked;
      try {
        await api('POST', '/api/notices', { notify_each_pass: on });
        history.notify_each_pass = on;
      } catch (e) {
        el.checked = !on;
        window.alert(e.message);
      }
    }

    return {
      card: card, quitCard: quitCard, closingText: closingText, reopenText: reopenText,
      lastBackupLine: lastBackupLine, update: update, onClick: onClick, onChange: onChange,
      quitting: function () { return quitting; }
    };
  };
})();
