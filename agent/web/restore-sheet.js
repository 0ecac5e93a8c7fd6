// The control page's "Choose what to restore…" sheet: the account's
// catalogue as folders, read with its progress and opened folder by folder,
// a search over names and paths, each file with its versions, check boxes
// for folders, files and single versions, a day, the destination (a folder
// through the folder picker, or each folder where it was), and a free-space
// check before the restore starts.
//
// The list is virtual: only the rows in view (and a few beyond) exist as
// elements, so a folder of 100,000 files costs no more to show than one of
// ten. It is a tree for the keyboard and for screen readers: arrows move,
// open and close, Space checks, Home and End jump; each row shown carries
// its level, its place among its siblings and whether it is open.
//
// The page calls window.vqRestoreSheet(page) once with its helpers (api,
// esc, size, locale, state, showSheet, closeSheet, openPicker, refresh, $).
(function () {
  'use strict';

  var ROW_HEIGHT = 36;
  var ROWS_BEYOND = 8;
  // A read from the cache ends in a moment, a read from nothing takes a
  // while: the progress is asked for soon, then less and less often.
  var FIRST_POLL_MS = 20;
  var POLL_MS = 250;
  var SEARCH_PAUSE_MS = 250;

  var STYLE = [
    '#rs-tree { position: relative; height: 320px; max-height: 42vh; overflow: auto; border: 1px solid var(--line);',
    '  border-radius: 12px; margin-top: 8px; outline: none; }',
    '#rs-tree:focus-visible { box-shadow: 0 0 0 2px var(--blue); }',
    '#rs-tree .rs-row { position: absolute; left: 0; right: 0; height: ' + ROW_HEIGHT + 'px; display: flex;',
    '  align-items: center; gap: 6px; padding-right: 10px; border-bottom: 1px solid var(--line); cursor: default;',
    '  font-size: 14px; white-space: nowrap; }',
    '#rs-tree .rs-row.active { background: #1c2540; }',
    '#rs-tree .rs-row input { width: 16px; height: 16px; accent-color: var(--violet); flex: none; margin: 0; }',
    '#rs-tree .rs-twisty { width: 18px; flex: none; text-align: center; color: var(--muted); }',
    '#rs-tree .rs-name { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; }',
    '#rs-tree .rs-meta { color: var(--muted); font-size: 12.5px; flex: none; }',
    '#rs-tree .rs-empty { padding: 10px 12px; color: var(--muted); }',
    '#rs-search { margin-top: 4px; }',
    '#restoresheet .rs-when { display: flex; gap: 8px; align-items: center; margin-top: 12px; }',
    '#restoresheet .rs-when label { white-space: nowrap; }',
    '#restoresheet .rs-when input { width: auto; background: #0e1528; color: var(--text); border: 1px solid var(--line);',
    '  border-radius: 10px; padding: 6px 9px; font: inherit; color-scheme: dark; }',
    '#rs-dest-row, .rs-place { display: flex; gap: 8px; align-items: center; margin: 4px 0 8px 26px; }',
    '.rs-place-root { font-weight: 600; }',
    '#rs-places .path { flex: 1; margin: 0; }',
    '#rs-dest { flex: 1; margin: 0; }'
  ].join('\n');

  var SHEET = [
    '<div class="inner">',
    '  <div class="row spread">',
    '    <h2 id="rs-title">Choose what to restore</h2>',
    '    <button class="link" id="rs-close">Close</button>',
    '  </div>',
    '  <p class="small muted" id="rs-reading" aria-live="polite"></p>',
    '  <input type="text" id="rs-search" aria-label="Search your backups" placeholder="Search by name or path" autocomplete="off" spellcheck="false">',
    '  <p class="small muted" id="rs-note"></p>',
    '  <div id="rs-tree" role="tree" aria-labelledby="rs-title" aria-multiselectable="true" tabindex="0" data-no-i18n>',
    '    <div id="rs-rows"></div>',
    '  </div>',
    '  <div class="rs-when">',
    '    <label for="rs-day">As it was on</label>',
    '    <input type="date" id="rs-day">',
    '    <span class="small muted" id="rs-day-note">Leave empty for the newest version of each file.</span>',
    '  </div>',
    '  <fieldset>',
    '    <legend>Restore into</legend>',
    '    <label class="radio"><input type="radio" name="rs-where" id="rs-into" checked> <span>A folder I choose</span></label>',
    '    <div id="rs-dest-row">',
    '      <div class="path" id="rs-dest"></div>',
    '      <button id="rs-dest-choose">Choose a folder…</button>',
    '    </div>',
    '    <label class="radio"><input type="radio" name="rs-where" id="rs-back"> <span>Where they were</span></label>',
    '    <div id="rs-places" hidden>',
    '      <p class="small muted" id="rs-places-note">Files already there as they were backed up are left as they are; nothing is overwritten.</p>',
    '      <div id="rs-place-rows"></div>',
    '    </div>',
    '  </fieldset>',
    '  <p class="small" id="rs-summary" aria-live="polite"></p>',
    '  <p class="error" id="rs-error" role="alert"></p>',
    '  <div class="actions">',
    '    <button class="primary" id="rs-go" disabled>Restore the chosen files</button>',
    '  </div>',
    '</div>'
  ].join('\n');

  var ICONS = {
    folder: '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.6l2 2h8.4A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" fill="currentColor"/></svg>',
    file: '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h8l4 4v14H6z M14 3v4h4" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/></svg>',
    version: '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><g fill="none" stroke="currentColor" stroke-width="1.8"><circle cx="12" cy="12" r="8"/><path d="M12 8v4l3 2" stroke-linecap="round"/></g></svg>'
  };

  window.vqRestoreSheet = function (page) {
    var $ = page.$;
    var esc = page.esc;

    var style = document.createElement('style');
    style.textContent = STYLE;
    document.head.appendChild(style);
    var section = document.createElement('section');
    section.className = 'sheet';
    section.id = 'restoresheet';
    section.setAttribute('role', 'dialog');
    section.setAttribute('aria-modal', 'true');
    section.setAttribute('aria-labelledby', 'rs-title');
    section.hidden = true;
    section.innerHTML = SHEET;
    // Before the picker, which opens over it.
    document.body.insertBefore(section, $('picker'));

    var tree = $('rs-tree');
    var rowsBox = $('rs-rows');

    // Nodes: { kind: 'folder' | 'file' | 'version', path, name, size, mtime,
    // files, versions, id (versions), level, pos, setSize, parent, expanded,
    // children (null until loaded) }.
    var view = null;

    function reset() {
      view = {
        generation: (view ? view.generation : 0) + 1,
        roots: [],
        results: null,  // the search's rows, when searching
        more: false,
        rows: [],
        active: 0,
        checked: new Map(),  // key -> { path } or { id, path } (a version and its file)
        dest: '',
        places: {},  // stored root -> a folder chosen for it
        whereTheyWere: false,
        searchTimer: 0,
        sizeAsked: 0
      };
    }

    // ---- formatting ---------------------------------------------------------

    function number(n) {
      return Number(n || 0).toLocaleString(page.locale());
    }

    function bytes(n) {
      var b = Number(n) || 0;
      if (b >= 1e6) return page.size(b);
      if (b >= 1000) return Math.round(b / 1000) + ' ' + t('KB');
      return tn(b, '{n} byte', '{n} bytes');
    }

    function when(iso) {
      if (!iso) return '';
      return new Date(iso).toLocaleString(page.locale(), { year: 'numeric', month: 'short', day: 'numeric',
        hour: '2-digit', minute: '2-digit' });
    }

    // ---- the tree -----------------------------------------------------------

    function nodesOf(entries, parent, level) {
      return entries.map(function (e, i) {
        return {
          kind: e.folder ? 'folder' : 'file', path: e.path, name: e.name, size: e.size, mtime: e.mtime,
          files: e.files, versions: e.versions, level: level, pos: i + 1, setSize: entries.length,
          parent: parent, expanded: false, children: null
        };
      });
    }

    function versionNodes(file, versions) {
      return versions.map(function (v, i) {
        return {
          kind: 'version', id: v.id, path: file.path, name: when(v.mtime), size: v.size, mtime: v.mtime,
          level: file.level + 1, pos: i + 1, setSize: versions.length, parent: file, expanded: false,
          children: null
        };
      });
    }

    function flatten() {
      var out = [];
      (function walk(list) {
        list.forEach(function (n) {
          out.push(n);
          if (n.expanded && n.children) walk(n.children);
        });
      })(view.results || view.roots);
      view.rows = out;
      view.active = Math.max(0, Math.min(view.active, out.length - 1));
      rowsBox.style.height = out.length * ROW_HEIGHT + 'px';
      draw();
    }

    function keyOf(n) {
      return n.kind === 'version' ? 'v:' + n.id : 'p:' + n.path;
    }

    // The folder or file above `path` (or `path` itself) that is checked.
    function coveringPath(path, withSelf) {
      var parts = path.split('/');
      for (var i = 1; i <= parts.length; i++) {
        if (i === parts.length && !withSelf) break;
        if (view.checked.has('p:' + parts.slice(0, i).join('/'))) return true;
      }
      return false;
    }

    function inherited(n) {
      return coveringPath(n.path, n.kind === 'version');
    }

    function isChecked(n) {
      return view.checked.has(keyOf(n)) || inherited(n);
    }

    function toggle(n) {
      if (!n || inherited(n)) return;
      var key = keyOf(n);
      if (view.checked.has(key)) {
        view.checked.delete(key);
      } else {
        // What lies below is part of it now.
        var prefix = n.path + '/';
        view.checked.forEach(function (v, k) {
          if (n.kind !== 'version' && (v.path.startsWith(prefix) || (v.id && v.path === n.path))) view.checked.delete(k);
        });
        view.checked.set(key, n.kind === 'version' ? { id: n.id, path: n.path } : { path: n.path });
      }
      draw();
      choiceChanged();
    }

    function rowHTML(n, i) {
      var expandable = n.kind === 'folder' || (n.kind === 'file' && n.versions > 0);
      var meta = '';
      if (n.kind === 'folder') meta = tn(n.files, '{n} file', '{n} files') + ' · ' + bytes(n.size);
      if (n.kind === 'file') meta = bytes(n.size) + ' · ' + tn(n.versions, '{n} version', '{n} versions');
      if (n.kind === 'version') meta = bytes(n.size);
      var label = n.kind === 'version' ? t('Version of {date}', { date: n.name }) : (view.results ? n.path : n.name);
      return '<div class="rs-row' + (i === view.active ? ' active' : '') + '" role="treeitem" id="rs-row-' + i + '"' +
        ' data-row="' + i + '" aria-level="' + n.level + '" aria-posinset="' + n.pos + '" aria-setsize="' + n.setSize + '"' +
        (expandable ? ' aria-expanded="' + n.expanded + '"' : '') + ' aria-selected="' + isChecked(n) + '"' +
        ' style="top:' + i * ROW_HEIGHT + 'px;padding-left:' + (6 + (n.level - 1) * 18) + 'px">' +
        '<span class="rs-twisty" aria-hidden="true">' + (expandable ? (n.expanded ? '▾' : '▸') : '') + '</span>' +
        '<input type="checkbox" tabindex="-1" aria-label="' + esc(label) + '"' + (isChecked(n) ? ' checked' : '') +
        (inherited(n) ? ' disabled' : '') + '>' + ICONS[n.kind] +
        '<span class="rs-name">' + esc(label) + '</span><span class="rs-meta">' + esc(meta) + '</span></div>';
    }

    function draw() {
      var rows = view.rows;
      if (!rows.length) {
        rowsBox.innerHTML = view.results ? '<div class="rs-empty">' + esc(t('Nothing matches that name.')) + '</div>' : '';
        tree.removeAttribute('aria-activedescendant');
        return;
      }
      var first = Math.max(0, Math.floor(tree.scrollTop / ROW_HEIGHT) - ROWS_BEYOND);
      var last = Math.min(rows.length, first + Math.ceil((tree.clientHeight || 320) / ROW_HEIGHT) + 2 * ROWS_BEYOND);
      var html = '';
      for (var i = first; i < last; i++) html += rowHTML(rows[i], i);
      rowsBox.innerHTML = html;
      if (view.active >= first && view.active < last) {
        tree.setAttribute('aria-activedescendant', 'rs-row-' + view.active);
      } else {
        tree.removeAttribute('aria-activedescendant');
      }
    }

    function showError(e) {
      $('rs-error').textContent = e ? e.message : '';
    }

    async function expand(n, open) {
      if (n.kind === 'version' || (n.kind === 'file' && !n.versions) || n.expanded === open) return;
      if (open && !n.children) {
        var generation = view.generation;
        tree.setAttribute('aria-busy', 'true');
        try {
          if (n.kind === 'folder') {
            var f = await page.api('GET', '/api/catalogue/folder?path=' + encodeURIComponent(n.path));
            if (generation !== view.generation) return;
            n.children = nodesOf(f.entries || [], n, n.level + 1);
          } else {
            var v = await page.api('GET', '/api/catalogue/versions?path=' + encodeURIComponent(n.path));
            if (generation !== view.generation) return;
            n.children = versionNodes(n, v.versions || []);
          }
        } catch (e) {
          showError(e);
          return;
        } finally {
          tree.removeAttribute('aria-busy');
        }
      }
      n.expanded = open;
      flatten();
    }

    function scrollToActive() {
      var top = view.active * ROW_HEIGHT;
      if (top < tree.scrollTop) tree.scrollTop = top;
      else if (top + ROW_HEIGHT > tree.scrollTop + tree.clientHeight) tree.scrollTop = top + ROW_HEIGHT - tree.clientHeight;
    }

    function moveTo(i) {
      if (!view.rows.length) return;
      view.active = Math.max(0, Math.min(view.rows.length - 1, i));
      scrollToActive();
      draw();
    }

    tree.addEventListener('scroll', draw);
    tree.addEventListener('keydown', function (ev) {
      var n = view.rows[view.active];
      var page$ = Math.max(1, Math.floor(tree.clientHeight / ROW_HEIGHT) - 1);
      var handled = true;
      switch (ev.key) {
        case 'ArrowDown': moveTo(view.active + 1); break;
        case 'ArrowUp': moveTo(view.active - 1); break;
        case 'PageDown': moveTo(view.active + page$); break;
        case 'PageUp': moveTo(view.active - page$); break;
        case 'Home': moveTo(0); break;
        case 'End': moveTo(view.rows.length - 1); break;
        case 'ArrowRight':
          if (n && n.expanded) moveTo(view.active + 1);
          else if (n) expand(n, true);
          break;
        case 'ArrowLeft':
          if (n && n.expanded) expand(n, false);
          else if (n && n.parent) moveTo(view.rows.indexOf(n.parent));
          break;
        case 'Enter': if (n) expand(n, !n.expanded); break;
        case ' ': toggle(n); break;
        default: handled = false;
      }
      if (handled) ev.preventDefault();
    });
    rowsBox.addEventListener('click', function (ev) {
      var row = ev.target.closest('.rs-row');
      if (!row) return;
      var i = Number(row.getAttribute('data-row'));
      var n = view.rows[i];
      view.active = i;
      if (ev.target.tagName === 'INPUT') {
        toggle(n);
      } else {
        draw();
        expand(n, !n.expanded);
      }
      tree.focus({ preventScroll: true });
    });

    // ---- reading and searching ---------------------------------------------

    var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };

    async function read() {
      var generation = view.generation;
      var st = await page.api('POST', '/api/catalogue');
      var pause = FIRST_POLL_MS;
      while (generation === view.generation && st.reading) {
        $('rs-reading').textContent = st.total ? t('Reading your backups… {done} of {total}',
          { done: number(st.known), total: number(st.total) }) : t('Reading your backups…');
        await sleep(pause);
        pause = Math.min(POLL_MS, pause * 2);
        st = await page.api('GET', '/api/catalogue');
      }
      if (generation !== view.generation) return;
      $('rs-reading').textContent = '';
      if (st.error) throw new Error(t(st.error));
      var top = await page.api('GET', '/api/catalogue/folder?path=');
      if (generation !== view.generation) return;
      view.roots = nodesOf(top.entries || [], null, 1);
      if (!view.roots.length) $('rs-reading').textContent = t('No backups to restore yet.');
      $('rs-note').textContent = st.unopened ? tn(st.unopened, "{n} backup couldn't be opened and isn't listed.",
        "{n} backups couldn't be opened and aren't listed.") : '';
      flatten();
    }

    async function search() {
      var q = $('rs-search').value.trim();
      var generation = view.generation;
      if (!q) {
        view.results = null;
        view.active = 0;
        $('rs-note').textContent = '';
        flatten();
        return;
      }
      try {
        var found = await page.api('GET', '/api/catalogue/search?q=' + encodeURIComponent(q));
        if (generation !== view.generation || q !== $('rs-search').value.trim()) return;
        view.results = nodesOf(found.entries || [], null, 1);
        view.active = 0;
        tree.scrollTop = 0;
        $('rs-note').textContent = found.more ? t('Only the first {n} matches are shown; type more of the name.',
          { n: number(view.results.length) }) : '';
        flatten();
      } catch (e) {
        showError(e);
      }
    }

    $('rs-search').addEventListener('input', function () {
      clearTimeout(view.searchTimer);
      view.searchTimer = setTimeout(search, SEARCH_PAUSE_MS);
    });
    $('rs-search').addEventListener('keydown', function (ev) {
      if (ev.key === 'ArrowDown') {
        ev.preventDefault();
        tree.focus();
      }
    });

    // ---- the choice ---------------------------------------------------------

    function choice() {
      var body = { paths: [], versions: [], newest: true };
      view.checked.forEach(function (v) {
        if (v.id) body.versions.push(v.id);
        else body.paths.push(v.path);
      });
      var day = $('rs-day').value;
      if (day) body.as_of = day;
      return body;
    }

    function chosenAnything() {
      return view.checked.size > 0;
    }

    // The first piece of a stored path: the name of the folder it was backed
    // up from.
    function rootOf(path) {
      return String(path).split('/').filter(function (p) { return p && p !== '.'; })[0] || '';
    }

    function chosenRoots() {
      var roots = new Set();
      view.checked.forEach(function (v) { roots.add(rootOf(v.path)); });
      return Array.from(roots).sort();
    }

    // This computer's watched folder of that name, or the folder chosen for it.
    function placeOf(root) {
      if (view.places[root]) return view.places[root];
      var found = ((page.state() || {}).folders || []).filter(function (f) {
        return String(f.path).split(/[\\/]/).pop() === root;
      });
      return found.length === 1 ? found[0].path : '';
    }

    function drawPlaces() {
      $('rs-places').hidden = !view.whereTheyWere;
      $('rs-dest-row').hidden = view.whereTheyWere;
      $('rs-place-rows').innerHTML = chosenRoots().map(function (root) {
        var place = placeOf(root);
        return '<div class="rs-place"><span class="rs-place-root" data-no-i18n>' + esc(root) + '</span>' +
          (place ? '<span class="path" data-no-i18n>' + esc(place) + '</span>'
                 : '<span class="path">' + esc(t('Not on this computer')) + '</span>') +
          '<button data-root="' + esc(root) + '">' + esc(t('Choose a folder…')) + '</button></div>';
      }).join('');
    }

    function destinationReady() {
      if (!view.whereTheyWere) return !!view.dest;
      return chosenRoots().every(placeOf);
    }

    async function choiceChanged() {
      drawPlaces();
      $('rs-go').disabled = !chosenAnything() || !destinationReady();
      showError(null);
      if (!chosenAnything()) {
        $('rs-summary').textContent = '';
        return;
      }
      var asked = ++view.sizeAsked;
      try {
        var sized = await page.api('POST', '/api/catalogue/size', choice());
        if (asked !== view.sizeAsked) return;
        $('rs-summary').textContent = tn(sized.files, '{n} file chosen, {size}', '{n} files chosen, {size}',
          { size: bytes(sized.bytes) });
      } catch (e) {
        showError(e);
      }
    }

    $('rs-day').addEventListener('change', choiceChanged);
    $('rs-dest-choose').addEventListener('click', function () {
      page.openPicker('choose', function (path) {
        view.dest = path;
        $('rs-dest').setAttribute('data-no-i18n', '');
        $('rs-dest').textContent = path;
        choiceChanged();
      });
    });

    $('rs-into').addEventListener('change', function () {
      view.whereTheyWere = false;
      choiceChanged();
    });
    $('rs-back').addEventListener('change', function () {
      view.whereTheyWere = true;
      choiceChanged();
    });
    $('rs-place-rows').addEventListener('click', function (ev) {
      var b = ev.target.closest('button[data-root]');
      if (!b) return;
      var root = b.getAttribute('data-root');
      page.openPicker('choose', function (path) {
        view.places[root] = path;
        choiceChanged();
      });
    });

    // The part of `body` that goes to one folder: all of it, or, where they
    // were, what lies under one stored root.
    function partUnder(body, root) {
      var part = Object.assign({}, body);
      if (root === undefined) return part;
      var mine = function (path) { return rootOf(path) === root; };
      part.paths = body.paths.filter(mine);
      part.versions = [];
      view.checked.forEach(function (v) { if (v.id && mine(v.path)) part.versions.push(v.id); });
      return part;
    }

    // Fails, saying both figures, when a folder has less room than what goes there.
    async function checkRoom(body) {
      var targets = view.whereTheyWere
        ? chosenRoots().map(function (r) { return { folder: placeOf(r), part: partUnder(body, r) }; })
        : [{ folder: view.dest, part: partUnder(body) }];
      var files = 0;
      for (var i = 0; i < targets.length; i++) {
        var sized = await page.api('POST', '/api/catalogue/size', targets[i].part);
        files += sized.files;
        if (!sized.files) continue;
        var space = await page.api('GET', '/api/space?path=' + encodeURIComponent(targets[i].folder));
        if (sized.bytes > space.free) {
          throw new Error(t('The chosen files need {need}, but only {free} is free in that folder.',
            { need: bytes(sized.bytes), free: bytes(space.free) }));
        }
      }
      if (!files) throw new Error(t('None of the chosen files had been backed up by that day.'));
    }

    $('rs-go').addEventListener('click', async function () {
      var go = $('rs-go');
      go.disabled = true;
      showError(null);
      try {
        var body = choice();
        await checkRoom(body);
        if (view.whereTheyWere) {
          body.where_they_were = true;
          body.places = {};
          chosenRoots().forEach(function (r) { if (view.places[r]) body.places[r] = view.places[r]; });
        } else {
          body.path = view.dest;
        }
        await page.api('POST', '/api/restore', body);
      } catch (e) {
        showError(e);
        go.disabled = false;
        return;
      }
      page.closeSheet('restoresheet');
      await page.refresh(true);
    });

    $('rs-close').addEventListener('click', function () {
      page.closeSheet('restoresheet');
      page.refresh(true);
    });

    async function open() {
      reset();
      $('rs-search').value = '';
      $('rs-day').value = '';
      $('rs-dest').removeAttribute('data-no-i18n');
      $('rs-dest').textContent = t('No folder chosen yet');
      $('rs-summary').textContent = '';
      $('rs-note').textContent = '';
      $('rs-go').disabled = true;
      $('rs-into').checked = true;
      drawPlaces();
      showError(null);
      tree.scrollTop = 0;
      flatten();
      page.showSheet('restoresheet');
      tree.focus();
      try {
        await read();
      } catch (e) {
        $('rs-reading').textContent = '';
        showError(e);
      }
    }

    return { open: open };
  };
})();
