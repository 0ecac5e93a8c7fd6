// The "Leave out…" dialog of a folder row: the folder's rules (as in a
// .gitignore file), one-click suggestions, a field for a rule of one's own
// that the agent checks, the cache and size switches, and a preview of what
// the choices leave out, counted by the agent from a walk of the folder.
// The page hands it its API call and sheet functions (`vqLeaveOut.attach`).
(function () {
  'use strict';

  // Each suggestion adds its rules; "caches" also turns the cache switch on.
  var SUGGESTIONS = [
    { id: 'caches', label: 'Caches', rules: ['.cache/'], caches: true },
    { id: 'node', label: 'node_modules', rules: ['node_modules/'] },
    { id: 'build', label: 'Build output', rules: ['/build/', '/dist/', 'target/', '*.o'] },
    { id: 'vm', label: 'Virtual machine images', rules: ['*.vdi', '*.vmdk', '*.qcow2', '*.vhd', '*.vhdx'] },
    { id: 'trash', label: 'Trash', rules: ['.Trash*/', '.local/share/Trash/', '$RECYCLE.BIN/'] }
  ];
  var PREVIEW_PAUSE_MS = 250;

  var page = null;
  var dlg = { path: '', rules: [], asked: 0, timer: 0 };
  var $ = function (id) { return document.getElementById(id); };

  function esc(v) {
    return page.esc(v);
  }

  function choices(rules) {
    var mb = $('lo-size').value.trim();
    return {
      path: dlg.path,
      rules: rules,
      caches: $('lo-caches').checked,
      larger_than_mb: mb === '' ? 0 : Number(mb)
    };
  }

  // A size the agent can take: empty, or a whole number of MB.
  function sizeTyped() {
    return /^\d*$/.test($('lo-size').value.trim());
  }

  function drawRules() {
    $('lo-rules').innerHTML = dlg.rules.length === 0
      ? '<p class="muted small" id="lo-none">' + esc(t('No rules yet: everything in this folder is backed up.')) + '</p>'
      : dlg.rules.map(function (r, i) {
          return '<div class="row spread lo-rule"><code data-no-i18n>' + esc(r) + '</code>' +
            '<button class="link" data-remove="' + i + '">' + esc(t('Remove')) + '</button></div>';
        }).join('');
  }

  function setError(text) {
    $('lo-error').textContent = text || '';
  }

  // Asks the agent what the choices leave out; only the latest answer is shown.
  async function preview() {
    var asked = ++dlg.asked;
    if (!sizeTyped()) {
      $('lo-preview').textContent = '';
      return;
    }
    $('lo-preview').textContent = t('Counting…');
    try {
      var n = await page.api('POST', '/api/folders/leave-out/preview', choices(dlg.rules));
      if (asked !== dlg.asked) return;
      var files = Number(n.files) || 0;
      var count = files.toLocaleString(page.locale());
      $('lo-preview').textContent = tn(files, 'This leaves out {n} file, {size}',
        'This leaves out {n} files, {size}', { n: count, size: page.size(n.bytes) });
    } catch (e) {
      if (asked === dlg.asked) $('lo-preview').textContent = e.message;
    }
  }

  function previewSoon() {
    clearTimeout(dlg.timer);
    dlg.timer = setTimeout(preview, PREVIEW_PAUSE_MS);
  }

  // Adds rules after the agent has checked them; a rule it cannot use is
  // not added and its sentence is shown.
  async function addRules(rules) {
    var fresh = rules.filter(function (r) { return dlg.rules.indexOf(r) < 0; });
    setError('');
    if (fresh.length === 0) return true;
    try {
      await page.api('POST', '/api/folders/leave-out/preview', choices(fresh));
    } catch (e) {
      setError(e.message);
      return false;
    }
    dlg.rules = dlg.rules.concat(fresh);
    drawRules();
    previewSoon();
    return true;
  }

  function build() {
    var chips = SUGGESTIONS.map(function (s) {
      return '<button class="chip" data-suggest="' + s.id + '">' + esc(t(s.label)) + '</button>';
    }).join('');
    var sheet = document.createElement('section');
    sheet.className = 'sheet';
    sheet.id = 'leaveout';
    sheet.setAttribute('role', 'dialog');
    sheet.setAttribute('aria-modal', 'true');
    sheet.hidden = true;
    sheet.innerHTML = '<div class="inner">' +
      '<h2>' + esc(t('Leave out')) + '</h2>' +
      '<div class="path" id="lo-path" data-no-i18n></div>' +
      '<div id="lo-rules"></div>' +
      '<p class="small muted">' + esc(t('Suggestions')) + '</p><div class="chips" id="lo-chips">' + chips + '</div>' +
      '<div class="row"><input type="text" id="lo-rule" placeholder="' + esc(t('A rule, such as *.tmp or node_modules/')) +
      '" autocomplete="off" spellcheck="false"><button id="lo-add">' + esc(t('Add')) + '</button></div>' +
      '<p class="error" id="lo-error"></p>' +
      '<label class="switch"><input type="checkbox" id="lo-caches"> <span>' +
      esc(t('Leave out folders marked as caches')) + '</span></label>' +
      '<label class="switch"><span>' + esc(t('Leave out files larger than')) + '</span>' +
      '<input type="text" class="limit" inputmode="numeric" id="lo-size" autocomplete="off"><span>' + esc(t('MB')) + '</span></label>' +
      '<p id="lo-preview" aria-live="polite"></p>' +
      '<div class="actions"><button class="primary" id="lo-save">' + esc(t('Save')) + '</button>' +
      '<button id="lo-cancel">' + esc(t('Cancel')) + '</button></div></div>';
    document.body.appendChild(sheet);

    $('lo-rules').addEventListener('click', function (ev) {
      var b = ev.target.closest('[data-remove]');
      if (!b) return;
      dlg.rules.splice(Number(b.getAttribute('data-remove')), 1);
      drawRules();
      previewSoon();
    });
    $('lo-chips').addEventListener('click', async function (ev) {
      var b = ev.target.closest('[data-suggest]');
      if (!b) return;
      var s = SUGGESTIONS.filter(function (x) { return x.id === b.getAttribute('data-suggest'); })[0];
      if (s.caches) $('lo-caches').checked = true;
      await addRules(s.rules);
      previewSoon();
    });
    var addTyped = async function () {
      var text = $('lo-rule').value;
      if (await addRules([text])) $('lo-rule').value = '';
    };
    $('lo-add').addEventListener('click', addTyped);
    $('lo-rule').addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') addTyped();
    });
    $('lo-caches').addEventListener('change', previewSoon);
    $('lo-size').addEventListener('input', function () {
      setError(sizeTyped() ? '' : t('Type the size in whole MB, or leave it empty for no limit.'));
      previewSoon();
    });
    $('lo-cancel').addEventListener('click', function () { page.closeSheet('leaveout'); });
    $('lo-save').addEventListener('click', async function () {
      if (!sizeTyped()) return;
      var done = await page.sheetCommand('lo-save', 'lo-error', 'POST', '/api/folders/leave-out', choices(dlg.rules));
      if (!done) return;
      $('lo-save').disabled = false;
      page.closeSheet('leaveout');
      page.refresh(true);
    });
  }

  // Opens the dialog on a folder as the state shows it.
  function open(folder) {
    if (!$('leaveout')) build();
    dlg.path = folder.path;
    dlg.rules = (folder.leave_out || []).slice();
    $('lo-path').textContent = folder.path;
    $('lo-caches').checked = !!folder.leave_out_caches;
    $('lo-size').value = folder.leave_out_larger_than_mb ? String(folder.leave_out_larger_than_mb) : '';
    $('lo-rule').value = '';
    $('lo-save').disabled = false;
    setError('');
    drawRules();
    page.showSheet('leaveout');
    preview();
  }

  window.vqLeaveOut = {
    attach: function (p) { page = p; },
    open: open
  };
})();
