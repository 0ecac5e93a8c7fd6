// Translation engine of the control page. The page is written in English and
// every English text is its own key: the language files register a dictionary
// (and a list of patterns) per language, and the engine replaces texts and the
// four translatable attributes in the browser, including whatever the page
// inserts later. A text without an entry simply stays in English.
(function () {
  'use strict';

  var SUPPORTED = [
    { code: 'en', name: 'English' },
    { code: 'fr', name: 'Français' },
    { code: 'es', name: 'Español' },
    { code: 'de', name: 'Deutsch' },
    { code: 'zh', name: '中文' }
  ];
  var ATTRS = ['placeholder', 'title', 'aria-label', 'alt'];
  var ATTR_SELECTOR = '[placeholder],[title],[aria-label],[alt]';
  var SKIP_TAGS = { SCRIPT: 1, STYLE: 1, TEXTAREA: 1, CODE: 1, PRE: 1, NOSCRIPT: 1 };
  var STORE_KEY = 'vq_lang';
  var VERSION_KEY = 'vq_lang_v';
  var VERSION = '2';
  var COOKIE_LIFETIME = 31536000;

  var dicts = {};
  var patterns = {};
  var listeners = [];
  var observer = null;
  var started = false;
  // What t returned and what the engine wrote, so that audit can tell
  // translated or page-built texts from forgotten English.
  var produced = new Set();
  var translatedNodes = new WeakSet();
  var PRODUCED_LIMIT = 20000;

  function isSupported(code) {
    for (var i = 0; i < SUPPORTED.length; i++) {
      if (SUPPORTED[i].code === code) return true;
    }
    return false;
  }

  function norm(s) {
    return String(s).replace(/\s+/g, ' ').trim();
  }

  function remember(text) {
    if (produced.size >= PRODUCED_LIMIT) produced.clear();
    produced.add(norm(text));
  }

  function storedChoice() {
    try {
      var code = window.localStorage.getItem(STORE_KEY);
      return code && isSupported(code) ? code : null;
    } catch (e) {
      return null;
    }
  }

  function chooseLanguage() {
    try {
      var ls = window.localStorage;
      if (ls.getItem(VERSION_KEY) !== VERSION) {
        ls.removeItem(STORE_KEY);
        document.cookie = STORE_KEY + '=; path=/; max-age=0';
        ls.setItem(VERSION_KEY, VERSION);
      }
    } catch (e) {
      // No local storage (a private window): no reset and no stored choice.
    }
    var stored = storedChoice();
    if (stored) return stored;
    var nav = window.navigator || {};
    var list = nav.languages && nav.languages.length ? nav.languages : [nav.language || ''];
    for (var i = 0; i < list.length; i++) {
      var code = String(list[i] || '').toLowerCase().split(/[-_]/)[0];
      if (isSupported(code)) return code;
    }
    return 'en';
  }

  var lang = chooseLanguage();

  function lookup(key) {
    var dict = dicts[lang];
    if (dict && Object.prototype.hasOwnProperty.call(dict, key)) return dict[key];
    var list = patterns[lang];
    if (!list) return undefined;
    for (var i = 0; i < list.length; i++) {
      var m = list[i].re.exec(key);
      if (m) {
        return list[i].template.replace(/\$(\d)/g, function (all, g) {
          var v = m[Number(g)];
          return v === undefined ? all : v;
        });
      }
    }
    return undefined;
  }

  function fill(text, params) {
    if (!params) return text;
    return text.replace(/\{(\w+)\}/g, function (all, name) {
      return Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : all;
    });
  }

  function t(key, params) {
    key = String(key);
    var found = lookup(key);
    var out = fill(found === undefined ? key : found, params);
    remember(out);
    return out;
  }

  function pluralForm(n) {
    if (lang === 'zh') return true;
    if (lang === 'fr') return !(Math.abs(n) < 2);
    return n !== 1;
  }

  function tn(n, one, other, params) {
    var p = {};
    if (params) {
      for (var k in params) {
        if (Object.prototype.hasOwnProperty.call(params, k)) p[k] = params[k];
      }
    }
    p.n = n;
    return t(pluralForm(n) ? other : one, p);
  }

  function register(code, dict) {
    dicts[code] = dict;
  }

  function registerPatterns(code, list) {
    patterns[code] = list.map(function (pair) {
      return { re: new RegExp(pair[0]), template: pair[1] };
    });
  }

  function skipped(el) {
    if (!el) return true;
    if (SKIP_TAGS[el.tagName]) return true;
    for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
      if (e.hasAttribute('data-no-i18n') || e.hasAttribute('data-i18n-html')) return true;
    }
    return false;
  }

  function insideNoI18n(el) {
    for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
      if (e.hasAttribute('data-no-i18n')) return true;
    }
    return false;
  }

  function translateText(node) {
    if (skipped(node.parentElement)) return;
    var raw = node.nodeValue;
    var key = norm(raw);
    if (!key) return;
    var tr = lookup(key);
    if (tr === undefined || tr === key) return;
    var lead = raw.match(/^\s*/)[0];
    var trail = raw.match(/\s*$/)[0];
    node.nodeValue = lead + tr + trail;
    translatedNodes.add(node);
    remember(tr);
  }

  function translateAttrs(el) {
    if (skipped(el)) return;
    for (var i = 0; i < ATTRS.length; i++) {
      if (!el.hasAttribute(ATTRS[i])) continue;
      var key = norm(el.getAttribute(ATTRS[i]));
      var tr = lookup(key);
      if (tr === undefined) continue;
      remember(tr);
      if (tr !== el.getAttribute(ATTRS[i])) el.setAttribute(ATTRS[i], tr);
    }
  }

  function translateHTML(el) {
    if (insideNoI18n(el.parentElement)) return;
    var key = norm(el.innerHTML);
    var tr = lookup(key);
    if (tr !== undefined && tr !== key) el.innerHTML = tr;
  }

  function translateTree(root) {
    if (!root) return;
    if (root.nodeType === 3) {
      translateText(root);
      return;
    }
    if (root.nodeType !== 1) return;
    if (root.hasAttribute('data-i18n-html')) translateHTML(root);
    root.querySelectorAll('[data-i18n-html]').forEach(translateHTML);
    translateAttrs(root);
    root.querySelectorAll(ATTR_SELECTOR).forEach(translateAttrs);
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    var nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    nodes.forEach(translateText);
  }

  function watch() {
    observer.observe(document, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRS
    });
  }

  function onMutations(records) {
    observer.disconnect();
    try {
      records.forEach(function (r) {
        if (r.type === 'childList') {
          r.addedNodes.forEach(translateTree);
        } else if (r.type === 'attributes') {
          translateAttrs(r.target);
        } else if (r.type === 'characterData') {
          translateText(r.target);
        }
      });
    } finally {
      watch();
    }
  }

  function start() {
    if (started) return;
    started = true;
    if (lang === 'en' || !dicts[lang]) return;
    document.documentElement.setAttribute('lang', lang);
    translateTree(document.documentElement);
    observer = new MutationObserver(onMutations);
    watch();
  }

  function setLanguage(code, options) {
    if (!isSupported(code) || code === lang) return;
    var remember = !(options && options.remember === false);
    var reload = !(options && options.reload === false);
    lang = code;
    if (remember) {
      try {
        window.localStorage.setItem(STORE_KEY, code);
      } catch (e) {
        // Nothing is stored in a private window.
      }
      document.cookie =
        STORE_KEY + '=' + encodeURIComponent(code) + '; path=/; max-age=' + COOKIE_LIFETIME +
        '; SameSite=Lax';
    }
    listeners.slice().forEach(function (f) {
      f(code);
    });
    if (reload) window.location.reload();
  }

  function fillPicker(select) {
    while (select.firstChild) select.removeChild(select.firstChild);
    SUPPORTED.forEach(function (l) {
      var opt = document.createElement('option');
      opt.value = l.code;
      opt.textContent = l.name;
      opt.setAttribute('lang', l.code);
      if (l.code === lang) opt.selected = true;
      select.appendChild(opt);
    });
    select.value = lang;
  }

  var LATIN3 = /[A-Za-z]{3}/;

  function untranslated(text) {
    return LATIN3.test(text) && lookup(text) === undefined && !produced.has(text);
  }

  function audit() {
    var out = [];
    var seen = new Set();
    function add(s) {
      if (!seen.has(s)) {
        seen.add(s);
        out.push(s);
      }
    }
    var walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      var node = walker.currentNode;
      if (skipped(node.parentElement) || translatedNodes.has(node)) continue;
      var text = norm(node.nodeValue);
      if (untranslated(text)) add(text);
    }
    document.querySelectorAll(ATTR_SELECTOR).forEach(function (el) {
      if (skipped(el)) return;
      ATTRS.forEach(function (a) {
        if (!el.hasAttribute(a)) return;
        var v = norm(el.getAttribute(a));
        if (untranslated(v)) add('[' + a + '] ' + v);
      });
    });
    return out;
  }

  var api = {
    supported: SUPPORTED,
    t: t,
    tn: tn,
    register: register,
    registerPatterns: registerPatterns,
    hasExplicitChoice: function () {
      return storedChoice() !== null;
    },
    setLanguage: setLanguage,
    onChange: function (f) {
      listeners.push(f);
    },
    fillPicker: fillPicker,
    start: start,
    audit: audit
  };
  Object.defineProperty(api, 'lang', {
    enumerable: true,
    get: function () {
      return lang;
    }
  });

  window.i18n = api;
  window.t = t;
  window.tn = tn;

  // The language files that follow this script register first.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    setTimeout(start, 0);
  }
})();
