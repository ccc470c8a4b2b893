// Every action the main page handles (the names of `uiEvents` in
// ui/js/main.js) has a control: a data-action in the main pages' markup, or
// one that the code building the screens and menus makes. An action reached
// another way (a layer page, a dialog, the native window) is named in the
// list of actions reached otherwise (reached_otherwise.json), each with why.
// Fails on a handled action without a control or a reason, and on a listed
// name that no longer needs its reason (not handled, or it has a control).
//   node check_actions.js <source dir> [list of actions reached otherwise]
// The code is read as tokens (strings, comments, regular expressions and
// templates apart), so a name in a comment or a call is no control. A control
// made in code is one of:
//   - markup in a string: data-action="name" (an optional "/" + ms after it);
//   - .attr('data-action', 'name');
//   - a menu or state table entry: an array of two or three items, one the
//     action's name and another a label with Chinese text, e.g.
//     ['preference', '系统设置'] or ['安装游戏', 'install', false].
'use strict';
const fs = require('fs');
const path = require('path');

// The main pages' markup, and the scripts that build the screens and menus.
const MARKUP = ['ui/html/main.html', 'ui/kuhtml/main.html', 'ui/kuminihtml/main.html', 'ui/kudnohtml/main.html',
  'ui/kuphtml/main.html', 'ui/kuobhtml/main.html'];
const BUILDERS = ['ui/js/main.js', 'ui/js/ui/Game.js', 'ui/js/ui/Launcher.js'];
const HANDLERS = 'ui/js/main.js';

// JavaScript as tokens: {type: 'str'|'id'|'punct'|'num', value, line}.
// Comments, regular expressions and template texts are dropped (a template's
// ${...} parts are read as code).
function tokens(text) {
  const out = [];
  let i = 0, line = 1;
  const n = text.length;
  const last = () => out[out.length - 1];
  // A "/" starts a regular expression where a value may begin.
  const regexAllowed = () => {
    const t = last();
    if (!t) return true;
    if (t.type === 'num' || t.type === 'str') return false;
    if (t.type === 'id') return /^(return|typeof|case|in|of|new|delete|void|throw|else|do|instanceof)$/.test(t.value);
    return !/^[)\]}]$/.test(t.value);
  };
  const braces = [];   // a template's ${ ... } depth marks
  while (i < n) {
    const c = text[i];
    if (c === '\n') { ++line; ++i; continue; }
    if (/\s/.test(c)) { ++i; continue; }
    if (c === '/' && text[i + 1] === '/') { while (i < n && text[i] !== '\n') ++i; continue; }
    if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      line += (text.slice(i, stop).match(/\n/g) || []).length;
      i = stop; continue;
    }
    if (c === '"' || c === "'") {
      let j = i + 1, v = '';
      while (j < n && text[j] !== c) {
        if (text[j] === '\\') { v += text[j + 1]; j += 2; continue; }
        if (text[j] === '\n') break;
        v += text[j++];
      }
      out.push({ type: 'str', value: v, line });
      i = j + 1; continue;
    }
    if (c === '`' || (c === '}' && braces.length && braces[braces.length - 1] === 0)) {
      if (c === '}') braces.pop();
      let j = i + 1;
      while (j < n && text[j] !== '`') {
        if (text[j] === '\\') { j += 2; continue; }
        if (text[j] === '$' && text[j + 1] === '{') { braces.push(0); j += 2; break; }
        if (text[j] === '\n') ++line;
        ++j;
      }
      if (text[j - 1] === '{' && text[j - 2] === '$') { i = j; continue; }
      i = j + 1; out.push({ type: 'str', value: '', line }); continue;
    }
    if (c === '/' && regexAllowed()) {
      let j = i + 1, cls = false;
      while (j < n && text[j] !== '\n') {
        if (text[j] === '\\') { j += 2; continue; }
        if (text[j] === '[') cls = true; else if (text[j] === ']') cls = false;
        else if (text[j] === '/' && !cls) break;
        ++j;
      }
      ++j;
      while (j < n && /[a-z]/i.test(text[j])) ++j;
      out.push({ type: 'punct', value: 'regex', line });
      i = j; continue;
    }
    if (/[A-Za-z_$]/.test(c)) {
      let j = i + 1;
      while (j < n && /[\w$]/.test(text[j])) ++j;
      out.push({ type: 'id', value: text.slice(i, j), line });
      i = j; continue;
    }
    if (/[0-9]/.test(c)) {
      let j = i + 1;
      while (j < n && /[\w.]/.test(text[j])) ++j;
      out.push({ type: 'num', value: text.slice(i, j), line });
      i = j; continue;
    }
    if (braces.length) {
      if (c === '{') ++braces[braces.length - 1];
      else if (c === '}') --braces[braces.length - 1];
    }
    out.push({ type: 'punct', value: c, line });
    ++i;
  }
  return out;
}

// The keys of the object literal assigned to uiEvents.
function handledNames(file) {
  const t = tokens(fs.readFileSync(file, 'utf8'));
  let at = -1;
  for (let i = 0; i + 1 < t.length; ++i) {
    if (t[i].type === 'id' && t[i].value === 'uiEvents' && t[i + 1].value === '=') {
      let j = i + 2;
      while (j < t.length && t[j].value !== '{' && t[j].value !== ';') ++j;
      if (t[j] && t[j].value === '{') { at = j; break; }
    }
  }
  if (at < 0) throw new Error(file + ': no object literal assigned to uiEvents');
  const names = new Map();
  let depth = 0;
  for (let i = at; i < t.length; ++i) {
    const v = t[i].value;
    if (t[i].type === 'punct' && (v === '{' || v === '(' || v === '[')) { ++depth; continue; }
    if (t[i].type === 'punct' && (v === '}' || v === ')' || v === ']')) { if (--depth === 0) break; continue; }
    if (depth === 1 && (t[i].type === 'id' || t[i].type === 'str') && t[i + 1] && t[i + 1].value === ':' &&
        (t[i - 1].value === '{' || t[i - 1].value === ',')) names.set(t[i].value, t[i].line);
  }
  return names;
}

const ATTR = /data-action\s*=\s*["']?([A-Za-z_$][\w$]*)/g;
const CJK = /[\u3400-\u9fff]/;
const NAME = /^[A-Za-z_$][\w$]*$/;

// name -> the first place a control for it is made ("file:line").
function controls(root) {
  const found = new Map();
  const add = (name, where) => { if (!found.has(name)) found.set(name, where); };
  for (const rel of MARKUP) {
    const file = path.join(root, rel);
    if (!fs.existsSync(file)) continue;
    const text = fs.readFileSync(file, 'utf8').replace(/<!--[\s\S]*?-->/g, (m) => m.replace(/[^\n]/g, ' '));
    text.split('\n').forEach((l, i) => { for (const m of l.matchAll(ATTR)) add(m[1], rel + ':' + (i + 1)); });
  }
  for (const rel of BUILDERS) {
    const file = path.join(root, rel);
    if (!fs.existsSync(file)) continue;
    const t = tokens(fs.readFileSync(file, 'utf8'));
    for (let i = 0; i < t.length; ++i) {
      const k = t[i];
      if (k.type === 'str') for (const m of k.value.matchAll(ATTR)) add(m[1], rel + ':' + k.line);
      if (k.type === 'id' && k.value === 'attr' && t[i + 1] && t[i + 1].value === '(' && t[i + 2] && t[i + 2].type === 'str' &&
          t[i + 2].value === 'data-action' && t[i + 3] && t[i + 3].value === ',' && t[i + 4] && t[i + 4].type === 'str') add(t[i + 4].value, rel + ':' + k.line);
      if (k.value === '[' && k.type === 'punct') {
        // [a, b] or [a, b, c] with a and b strings: one a name, the other a label.
        const a = t[i + 1], b = t[i + 3];
        if (!a || !b || a.type !== 'str' || t[i + 2].value !== ',' || b.type !== 'str') continue;
        const end = t[i + 4] && t[i + 4].value;
        if (end !== ']' && !(end === ',' && t[i + 6] && t[i + 6].value === ']')) continue;
        if (NAME.test(a.value) && CJK.test(b.value)) add(a.value, rel + ':' + a.line);
        else if (NAME.test(b.value) && CJK.test(a.value)) add(b.value, rel + ':' + b.line);
      }
    }
  }
  return found;
}

function check(root, listFile) {
  const handled = handledNames(path.join(root, HANDLERS));
  const made = controls(root);
  const otherwise = listFile && fs.existsSync(listFile) ? JSON.parse(fs.readFileSync(listFile, 'utf8')) : {};
  const faults = [];
  for (const [name, line] of handled) {
    if (made.has(name) || Object.prototype.hasOwnProperty.call(otherwise, name)) continue;
    faults.push(`${HANDLERS}:${line}: the action ${name} has no control and is not among the actions reached otherwise`);
  }
  for (const name of Object.keys(otherwise)) {
    if (!handled.has(name)) faults.push(`reached otherwise: ${name} is not an action of the main page`);
    else if (made.has(name)) faults.push(`reached otherwise: ${name} has a control (${made.get(name)}); its reason is not needed`);
    else if (!String(otherwise[name] || '').trim()) faults.push(`reached otherwise: ${name} gives no reason`);
  }
  return { handled, made, faults };
}

if (require.main === module) {
  const root = process.argv[2];
  const list = process.argv[3] || path.join(__dirname, 'reached_otherwise.json');
  const r = check(root, list);
  for (const f of r.faults) console.log(f);
  console.log(`${r.faults.length} fault(s) among ${r.handled.size} actions (${[...r.handled.keys()].filter((n) => r.made.has(n)).length} with a control)`);
  process.exit(r.faults.length ? 1 : 0);
}
module.exports = { tokens, handledNames, controls, check };
