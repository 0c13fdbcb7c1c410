/*
 * Produces the JavaScript that lets a user pick an element in the previewed page. Hovering gathers
 * the elements under the pointer, the wheel moves through them, a click describes the chosen one
 * and reports it, and Escape leaves the mode. A pick is reported twice, as a console line and as a
 * POST to a local port. The console line starts with "__KOVRA_", the prefix that the console relay
 * and the DevTools client's callback look for. The picker's state stays in a closure inside the
 * page; the C++ side only fills in port and token.
 */
#include "preview/picker_script.hpp"

#include <string_view>

#include "core/text.hpp"

namespace kovra::preview {

namespace {

// A second run in the same document only re-enables the installed picker, so the first run's port
// and token stay in use. The wheel listener is non-passive because preventDefault would otherwise
// be ignored. With three stacked elements, one wheel step down moves from layer 0 to 1, labelled
// "2/3"; entering another element resets it to 0. A selector climbs at most six levels or to the
// nearest id: the second li under id "menu" gives "#menu > li:nth-of-type(2)". A click reports the
// pick before disable() reports the end, so the console shows them in that order.
constexpr std::string_view kScript = R"JS((function () {
  if (window.__kovraPicker) { window.__kovraPicker.enable(); return; }
  var st = { on: false, stack: [], layer: 0, hinted: false, hintTimer: 0 };
  var IDS = { hl: '__kovra_pick_hl__', tip: '__kovra_pick_tip__', bar: '__kovra_pick_bar__',
              toast: '__kovra_pick_toast__', done: '__kovra_pick_done__' };
  var STYLE_PROPS = ['display', 'position', 'color', 'background-color', 'font-size', 'font-weight',
    'font-family', 'line-height', 'padding', 'margin', 'border', 'border-radius', 'width', 'height', 'gap',
    'flex-direction', 'align-items', 'justify-content', 'text-align', 'overflow', 'z-index'];
  var SKIP = { '': 1, 'normal': 1, 'none': 1, 'auto': 1, '0px': 1, 'rgba(0, 0, 0, 0)': 1, 'static': 1 };
  var MONO = "Consolas, monospace";
  var NOTE = 'position:fixed;left:50%;transform:translateX(-50%);pointer-events:none;z-index:2147483647;' +
    'font:12px ' + MONO + ';border-radius:4px;box-shadow:0 2px 8px rgba(0,0,0,0.35);white-space:nowrap;';

  function el(id) { return document.getElementById(id); }
  function drop(id) { var e = el(id); if (e && e.parentNode) e.parentNode.removeChild(e); }
  function make(id, css) {
    var e = el(id);
    if (!e) {
      e = document.createElement('div');
      e.id = id;
      document.documentElement.appendChild(e);
    }
    e.style.cssText = css;
    return e;
  }
  function own(e) {
    return e && (e.id === IDS.hl || e.id === IDS.tip || e.id === IDS.toast || e.id === IDS.bar || e.id === IDS.done);
  }
  function hasBox(e) {
    var r = e.getBoundingClientRect();
    return r.width > 0 || r.height > 0;
  }
  function post(url, body) {
    try {
      var init = { method: 'POST' };
      if (body !== undefined) { init.headers = { 'Content-Type': 'application/json' }; init.body = body; }
      fetch(url, init).catch(function () {});
    } catch (e) {}
  }

  function showBar() {
    var b = make(IDS.bar, NOTE + 'top:10px;background:#1d1f21;color:#eceff1;padding:5px 12px;');
    b.textContent = '点选模式：点击抓取元素 · 滚轮切换层级 · Alt+滚轮滚动页面 · Alt+点击选父级 · Esc 退出';
  }
  function hideHint() {
    if (st.hintTimer) { clearTimeout(st.hintTimer); st.hintTimer = 0; }
    drop(IDS.toast);
  }
  function offerHint() {
    if (st.hinted || st.stack.length < 2) return;
    var top = st.stack[0], covered = false;
    for (var i = 1; i < st.stack.length; i++) {
      var e = st.stack[i];
      if (e !== top && !e.contains(top)) { covered = true; break; }
    }
    if (!covered) return;
    st.hinted = true;
    var t = make(IDS.toast, NOTE + 'bottom:28px;background:#1d1f21;color:#eceff1;padding:6px 12px;');
    t.textContent = '此处叠了 ' + st.stack.length + ' 层元素：滚轮切换层级 · Alt+点击选父级';
    st.hintTimer = setTimeout(hideHint, 6000);
  }
  function place(target) {
    var r = target.getBoundingClientRect();
    var hl = el(IDS.hl) || make(IDS.hl, '');
    hl.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483646;outline:2px solid #3d6f94;' +
      'background:rgba(61,111,148,0.10);transition:all 60ms;box-sizing:border-box;' +
      'left:' + r.left + 'px;top:' + r.top + 'px;width:' + r.width + 'px;height:' + r.height + 'px;';
    var tip = el(IDS.tip) || make(IDS.tip, '');
    var label = target.tagName.toLowerCase() + ' ' + Math.round(r.width) + 'x' + Math.round(r.height);
    if (st.stack.length > 1) label += ' · ' + (st.layer + 1) + '/' + st.stack.length;
    tip.textContent = label;
    var left = Math.max(0, Math.min(r.left, window.innerWidth - 110));
    var top = r.top > 22 ? r.top - 20 : r.bottom + 4;
    tip.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;background:#1d1f21;color:#eceff1;' +
      'font:11px ' + MONO + ';padding:2px 6px;border-radius:3px;left:' + left + 'px;top:' + top + 'px;';
  }

  function selectorOf(e) {
    if (e.id) return '#' + CSS.escape(e.id);
    var parts = [], root = document.documentElement;
    for (var cur = e; cur && cur.nodeType === 1 && cur !== root && parts.length < 6; cur = cur.parentElement) {
      if (cur.id) { parts.unshift('#' + CSS.escape(cur.id)); break; }
      var part = cur.tagName.toLowerCase();
      var cls = cur.getAttribute('class');
      if (typeof cls === 'string' && cls.trim()) {
        cls.trim().split(/\s+/).slice(0, 3).forEach(function (c) { part += '.' + CSS.escape(c); });
      }
      var parent = cur.parentElement;
      if (parent) {
        var same = [];
        for (var i = 0; i < parent.children.length; i++)
          if (parent.children[i].tagName === cur.tagName) same.push(parent.children[i]);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(cur) + 1) + ')';
      }
      parts.unshift(part);
    }
    return parts.join(' > ');
  }
  function collect(e) {
    var r = e.getBoundingClientRect();
    var cs = getComputedStyle(e);
    var styles = [];
    STYLE_PROPS.forEach(function (p) {
      var v = cs.getPropertyValue(p);
      if (!SKIP[v]) styles.push(p + ': ' + v);
    });
    return {
      id: Math.random().toString(36).slice(2) + Date.now().toString(36),
      url: location.href,
      selector: selectorOf(e),
      tag: e.tagName.toLowerCase(),
      text: (e.innerText || '').trim().slice(0, 300),
      html: (e.outerHTML || '').slice(0, 1400),
      styles: styles.join('; '),
      rect: { x: r.left + window.scrollX, y: r.top + window.scrollY, w: r.width, h: r.height },
      dpr: window.devicePixelRatio || 1
    };
  }
  function doneNotice(tag) {
    drop(IDS.done);
    var d = make(IDS.done, NOTE + 'bottom:28px;background:#2c462f;color:#e6f2e7;padding:6px 12px;');
    d.textContent = '已抓取 <' + tag + '>，点选模式已退出，请回主窗口确认发送';
    setTimeout(function () { if (d.parentNode) d.parentNode.removeChild(d); }, 2500);
  }

  function onOver(ev) {
    var all = document.elementsFromPoint(ev.clientX, ev.clientY);
    st.stack = all.filter(function (e) { return !own(e) && hasBox(e); });
    st.layer = 0;
    hideHint();
    if (!st.stack.length) return;
    place(st.stack[0]);
    offerHint();
  }
  function onWheel(ev) {
    if (ev.altKey || st.stack.length < 2) return;
    ev.preventDefault();
    ev.stopPropagation();
    st.layer = ev.deltaY > 0 ? Math.min(st.layer + 1, st.stack.length - 1) : Math.max(st.layer - 1, 0);
    hideHint();
    place(st.stack[st.layer]);
  }
  function onClick(ev) {
    ev.preventDefault();
    ev.stopPropagation();
    ev.stopImmediatePropagation();
    var chosen = st.stack[st.layer];
    if (!chosen || !document.documentElement.contains(chosen)) chosen = ev.target;
    if (chosen && ev.altKey && chosen.parentElement) chosen = chosen.parentElement;
    if (!chosen || chosen.nodeType !== 1 || !hasBox(chosen)) return;
    var json = JSON.stringify(collect(chosen));
    console.log('__KOVRA_PICK____PICK_TOKEN__' + json);
    post('http://127.0.0.1:__HOOK_PORT__/kovra-design?t=__PICK_TOKEN__', json);
    doneNotice(chosen.tagName.toLowerCase());
    api.disable();
  }
  function onKey(ev) { if (ev.key === 'Escape') api.disable(); }

  var api = {
    enable: function () {
      if (st.on) return;
      st.on = true;
      st.hinted = false;
      drop(IDS.done);
      document.addEventListener('mouseover', onOver, true);
      document.addEventListener('click', onClick, true);
      document.addEventListener('keydown', onKey, true);
      document.addEventListener('wheel', onWheel, { capture: true, passive: false });
      if (document.body) document.body.style.cursor = 'crosshair';
      showBar();
      console.log('__KOVRA_PICK_ON__');
    },
    disable: function () {
      if (!st.on) return;
      st.on = false;
      document.removeEventListener('mouseover', onOver, true);
      document.removeEventListener('click', onClick, true);
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('wheel', onWheel, { capture: true });
      st.stack = [];
      st.layer = 0;
      if (document.body) document.body.style.cursor = '';
      hideHint();
      drop(IDS.hl); drop(IDS.tip); drop(IDS.bar);
      console.log('__KOVRA_PICK_OFF__');
      post('http://127.0.0.1:__HOOK_PORT__/kovra-design-off?t=__PICK_TOKEN__');
    },
    isEnabled: function () { return st.on; }
  };
  window.__kovraPicker = api;
  api.enable();
})();
)JS";

}  // namespace

// Returns the script with its two placeholders filled in. The token is inserted unescaped into
// single-quoted JavaScript strings and into the query of both POST URLs, so it must contain no
// quote, backslash, line break or character with a meaning in a URL; letters and digits meet this.
// The text is meant to be run as a whole inside the page. It ends by enabling the picker, so
// running it is enough to start picking and no further call into the page is needed.
std::string inject_design_picker(std::uint16_t hook_port, const std::string& token) {
  // Works on a copy, because the template is a constant shared by all calls and each call brings
  // its own port and token.
  std::string out(kScript);
  // The port appears in two URLs, the one for a pick and the one for leaving the mode. It goes in
  // before the token, so the token's own text is never searched for the port placeholder.
  out = core::replace_all(std::move(out), "__HOOK_PORT__", std::to_string(hook_port));
  // The token replaces three places: both URLs and the console line. There the mark's closing
  // underscores directly precede the placeholder's opening ones, so with the token "ab12" the line
  // begins "__KOVRA_PICK__ab12" and the JSON follows without a separator. A reader of that line
  // has to know the token to find where the JSON starts.
  out = core::replace_all(std::move(out), "__PICK_TOKEN__", token);
  return out;
}

}  // namespace kovra::preview
