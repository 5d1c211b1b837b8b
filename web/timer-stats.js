// Around the studio timer: the summary of a finished session, the preset editor, and the timer's
// statistics with the backup and sharing of presets and history. All of it works on the page's
// data document only; what the back end stored is never changed from here.
'use strict';

function timerPlural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function timerDate(ms) {
  return shortDay(ms);
}

function doneSpent(rec) {
  return (rec.steps || []).filter((s) => !s.skipped).reduce((a, s) => a + (Number(s.spent) || 0), 0);
}

// Replaces a label by a text field; Enter or leaving saves, Escape cancels; the view is drawn
// again either way.
function renameInPlace(el, current, onRename) {
  const input = document.createElement('input');
  input.className = 't-rename';
  input.value = current;
  el.replaceWith(input);
  input.focus();
  input.select();
  let closed = false;
  const close = (keep) => {
    if (closed) return;
    closed = true;
    const text = input.value.trim();
    if (keep && text && text !== current) onRename(text);
    render();
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(e.key === 'Enter');
    }
  });
  input.addEventListener('blur', () => close(true));
}

// ---- Summary ----------------------------------------------------------------------------------

function summaryHeading(rec) {
  const song = rec.song || '';
  if (rec.kind === 'tasks') return rec.completed ? `Task list cleared on ${song}` : `Task session on ${song} ended`;
  if (rec.kind === 'focus') return `Focus session on ${song} done`;
  if (rec.completed) return song ? `${song} is done` : 'Song finished';
  return 'Session ended early';
}

function summaryHTML() {
  const rec = data.history.find((r) => r && r.id === data.lastSummary);
  if (!rec) {
    view = 'run';
    return startHTML(false);
  }
  const steps = rec.steps || [];
  const countdown = rec.mode === 'countdown';
  const kept = steps.map((s, i) => [s, i]).filter(([s]) => !s.skipped);
  const finished = kept.filter(([s]) => !s.unfinished).length;
  let slow = null;
  for (const [s, i] of kept) if (!slow || s.spent > slow[0].spent) slow = [s, i];
  let worst = null;
  for (const [s] of kept) {
    const over = s.spent - s.target;
    if (over > 0 && (!worst || over > worst.spent - worst.target)) worst = s;
  }
  const largest = Math.max(1, ...steps.map((s) => (s.skipped ? 0 : Number(s.spent) || 0)));
  const game = callFeature('Game', 'state');
  const streak = game && game.streak ? ` · 🔥 ${esc(game.streak.days ?? 0)}-day streak` : '';
  const saves = rec.saves ? ` · 💾 ${timerPlural(rec.saves, 'save', 'saves')}` : '';
  const third = countdown
    ? `<div class="stat"><div class="hint">Most over time</div><div class="v">${worst ? esc(worst.name) : 'None 🎯'}</div>${worst ? `<div class="pos">${fmt(worst.spent - worst.target, true)}</div>` : ''}</div>`
    : `<div class="stat"><div class="hint">Steps done</div><div class="v">${finished}</div></div>`;
  const rows = steps.map((s, i) => {
    const isSlow = slow && slow[1] === i;
    const diff = s.spent - s.target;
    return `<tr><td><span class="t-ren" data-step="${i}" title="Click to rename this step">${esc(s.name)}</span>${isSlow ? ' <span class="tag">Bottleneck</span>' : ''}${s.skipped ? ' <span class="muted">(skipped)</span>' : ''}${s.unfinished ? ' <span class="muted">(not finished)</span>' : ''}
      ${s.note ? `<div class="hint">📝 ${esc(s.note)}</div>` : ''}</td>
      <td class="t-barcell"><div class="hbar${isSlow ? ' hot' : ''}" style="width:${s.skipped ? 0 : (s.spent / largest) * 100}%"></div></td>
      <td>${s.skipped ? '—' : fmt(s.spent)}</td>
      ${countdown ? `<td>${fmt(s.target)}</td><td class="${s.skipped ? '' : diff > 0 ? 'pos' : 'neg'}">${s.skipped ? '' : fmt(diff, true)}</td>` : ''}</tr>`;
  }).join('');
  return `<button id="sBack">← Back to Studio</button>
  <div class="card t-sumhead"><div class="t-mark">${rec.completed ? '🏁' : '⏸'}</div>
    <div><h2>${esc(summaryHeading(rec))}</h2><div class="muted">${esc(rec.preset)} · ${esc(rec.mode)}${saves}${streak}</div></div></div>
  <div class="stats3 t-figs">
    <div class="stat"><div class="hint">Total time</div><div class="v">${fmt(doneSpent(rec))}</div></div>
    <div class="stat"><div class="hint">Slowest step</div><div class="v">${slow ? esc(slow[0].name) : '—'}</div>${slow ? `<div class="muted">${fmt(slow[0].spent)}</div>` : ''}</div>
    ${third}
  </div>
  <div class="card"><table class="t-table"><thead><tr><th>Step</th><th></th><th>Actual</th>${countdown ? '<th>Limit</th><th>±</th>' : ''}</tr></thead>
    <tbody>${rows}</tbody></table>
    <div class="row t-sumacts">${rec.kind ? '' : '<button id="sUse">Use these times as this preset\'s limits</button>'}<button class="primary" id="sNew">New session</button></div>
  </div>`;
}

function useTimes(rec) {
  const preset = data.presets.find((p) => p.id === rec.presetId);
  if (!preset) return toast('That preset no longer exists');
  const norm = (s) => String(s || '').trim().toLowerCase();
  let n = 0;
  for (const st of rec.steps || []) {
    if (st.skipped || st.unfinished) continue;
    const target = preset.steps.find((p) => !p.group && norm(p.name) === norm(st.name));
    if (!target) continue;
    target.mins = Math.max(1, Math.round(st.spent / 60000));
    n++;
  }
  save();
  toast(`Updated ${timerPlural(n, 'time limit', 'time limits')} in "${preset.name}"`);
}

function bindSummary() {
  const rec = data.history.find((r) => r && r.id === data.lastSummary);
  onEl('#sBack', 'click', () => {
    view = 'run';
    render();
  });
  onEl('#sNew', 'click', () => {
    fromIdx = 0;
    view = 'run';
    render();
  });
  if (!rec) return;
  onEl('#sUse', 'click', () => useTimes(rec));
  for (const el of document.querySelectorAll('.t-ren[data-step]')) {
    onEl(el, 'click', () => {
      const st = rec.steps[Number(el.dataset.step)];
      renameInPlace(el, st.name, (name) => {
        st.name = name;
        save();
      });
    });
  }
}

// ---- Preset editor ----------------------------------------------------------------------------

function editedPreset() {
  return data.presets.find((p) => p.id === editId) || chosenPreset() || data.presets[0] || null;
}

function plannedMs(p) {
  return p.steps.filter((s) => !s.group).reduce((a, s) => a + minutesOf(s) * 60000, 0);
}

function presetsHTML() {
  const p = editedPreset();
  if (p) editId = p.id;
  const list = data.presets.map((x) => `<button class="t-preset${p && x.id === p.id ? ' on' : ''}" data-preset="${esc(x.id)}" title="Click to edit. Drag to reorder."><span class="t-grip">⋮⋮</span><span>${esc(x.name)}</span></button>`).join('');
  let n = 0;
  const rows = p ? p.steps.map((st, i) => {
    const num = st.group ? '' : ++n;
    return `<div class="t-erow${st.group ? ' t-ehead' : ''}" data-row="${i}">
      <span class="t-grip" data-grip="${i}" title="Drag to move">⋮⋮</span><span class="t-num">${num}</span>
      <input class="t-ename" data-name="${i}" placeholder="${st.group ? 'Section name' : 'Step name'}" value="${esc(st.name)}">
      ${st.group ? '<span class="hint">section header</span>' : `<span class="hint">time limit (min)</span><input type="number" min="0" step="1" class="t-emins" data-mins="${i}" value="${esc(st.mins ?? '')}">`}
      <button class="iconbtn" data-up="${i}" title="Move up">↑</button><button class="iconbtn" data-down="${i}" title="Move down">↓</button><button class="iconbtn danger" data-del="${i}" title="Delete">✕</button>
    </div>`;
  }).join('') : '';
  const total = p ? plannedMs(p) : 0;
  const editor = p ? `<div class="card">
      <label class="f" for="ePresetName">Preset name</label><input id="ePresetName" class="t-wide" value="${esc(p.name)}">
      <div class="row t-erowbtns"><button id="eAddStep">+ Step</button><button id="eAddHead">+ Section header</button><span class="t-grow"></span>
        <button id="eDup">Duplicate</button><button id="eDel" class="danger">Delete</button></div>
      <div class="row t-headrow"><b>Steps</b><span class="t-grow"></span><span class="muted" id="eTotal">Total planned: ${fmtMin(total)}</span></div>
      <div id="eRows">${rows}</div>
      <p class="hint">Section headers (like "Drop 1") group your steps on screen and aren't timed. Time limits only matter in Countdown mode. Changes save automatically.</p>
    </div>` : '<div class="card"><p class="muted">No presets yet. Create one.</p></div>';
  return `<button id="eBack">← Back to session</button>
  <div class="t-editor">
    <div class="t-plist"><div id="ePresets">${list}</div><button class="primary" id="eNew">+ New preset</button>
      <p class="hint">Presets are saved in this browser. Use Backup &amp; share at the bottom of Studio to move them to another computer or send them to someone.</p></div>
    ${editor}
  </div>
  <button id="eRestore">Restore built-in presets</button>`;
}

// Moves `row` while the pointer moves: before the first other row whose middle is below the
// pointer, else to the end; near the window's edges the window scrolls. `done` gets the final
// order of the rows' keys.
function dragRows(container, row, selector, key, done) {
  document.body.classList.add('t-dragging');
  const move = (e) => {
    const others = [...container.querySelectorAll(selector)].filter((r) => r !== row);
    const before = others.find((r) => {
      const b = r.getBoundingClientRect();
      return b.top + b.height / 2 > e.clientY;
    });
    if (before) container.insertBefore(row, before);
    else container.appendChild(row);
    if (e.clientY < 60) window.scrollBy(0, -12);
    else if (e.clientY > window.innerHeight - 60) window.scrollBy(0, 12);
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    document.body.classList.remove('t-dragging');
    done([...container.querySelectorAll(selector)].map((r) => r.dataset[key]));
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function bindPresets() {
  onEl('#eBack', 'click', () => {
    view = 'run';
    render();
  });
  const p = editedPreset();
  const list = $('#ePresets');
  for (const b of document.querySelectorAll('[data-preset]')) {
    onEl(b, 'pointerdown', (e) => {
      if (e.button !== 0) return;
      const y0 = e.clientY;
      let dragging = false;
      const watch = (m) => {
        if (dragging || Math.abs(m.clientY - y0) < 5) return;
        dragging = true;
        window.removeEventListener('pointermove', watch);
        window.removeEventListener('pointerup', release);
        dragRows(list, b, '[data-preset]', 'preset', (order) => {
          const byId = new Map(data.presets.map((x) => [x.id, x]));
          const next = order.map((id) => byId.get(id)).filter(Boolean);
          if (next.length === data.presets.length && next.some((x, i) => x !== data.presets[i])) {
            data.presets = next;
            save();
          }
          render();
        });
      };
      const release = () => {
        window.removeEventListener('pointermove', watch);
        window.removeEventListener('pointerup', release);
        if (!dragging) {
          editId = b.dataset.preset;
          render();
        }
      };
      window.addEventListener('pointermove', watch);
      window.addEventListener('pointerup', release);
    });
  }
  onEl('#eNew', 'click', () => {
    const fresh = {id: uid(), name: 'My Preset', steps: [{id: uid(), name: 'First step', mins: 30}]};
    data.presets.push(fresh);
    editId = fresh.id;
    save();
    render();
  });
  onEl('#eRestore', 'click', () => confirmBox('Add the built-in presets back? Your own presets are kept.', () => {
    for (const b of builtinPresets()) {
      const at = data.presets.findIndex((x) => x.id === b.id);
      if (at >= 0) data.presets[at] = b;
      else data.presets.push(b);
    }
    save();
    render();
    toast('Built-in presets restored');
  }, 'Restore'));
  if (!p) return;
  // Leaving a field updates what shows its value in place: a full redraw there would take away
  // the button that the pointer is pressing.
  onEl('#ePresetName', 'input', (e) => {
    p.name = e.target.value;
    save();
  });
  onEl('#ePresetName', 'change', () => {
    const b = document.querySelector(`[data-preset="${CSS.escape(p.id)}"]`);
    if (b) b.lastChild.textContent = p.name;
  });
  const redrawOnLeave = (el) => onEl(el, 'change', () => {
    const total = $('#eTotal');
    if (total) total.textContent = `Total planned: ${fmtMin(plannedMs(p))}`;
  });
  for (const el of document.querySelectorAll('[data-name]')) {
    onEl(el, 'input', () => {
      p.steps[Number(el.dataset.name)].name = el.value;
      save();
    });
  }
  for (const el of document.querySelectorAll('[data-mins]')) {
    onEl(el, 'input', () => {
      const v = el.value.trim();
      p.steps[Number(el.dataset.mins)].mins = v === '' ? 0 : Number(v) || 0;
      save();
    });
    redrawOnLeave(el);
  }
  const swap = (i, j) => {
    if (j < 0 || j >= p.steps.length) return;
    [p.steps[i], p.steps[j]] = [p.steps[j], p.steps[i]];
    save();
    render();
  };
  for (const b of document.querySelectorAll('[data-up]')) onEl(b, 'click', () => swap(Number(b.dataset.up), Number(b.dataset.up) - 1));
  for (const b of document.querySelectorAll('[data-down]')) onEl(b, 'click', () => swap(Number(b.dataset.down), Number(b.dataset.down) + 1));
  for (const b of document.querySelectorAll('[data-del]')) {
    onEl(b, 'click', () => {
      p.steps.splice(Number(b.dataset.del), 1);
      save();
      render();
    });
  }
  onEl('#eAddStep', 'click', () => {
    p.steps.unshift({id: uid(), name: '', mins: 15});
    save();
    render();
    const f = $('[data-name="0"]');
    if (f) f.focus();
  });
  onEl('#eAddHead', 'click', () => {
    p.steps.unshift({id: uid(), name: 'New section', group: true});
    save();
    render();
    const f = $('[data-name="0"]');
    if (f) {
      f.focus();
      f.select();
    }
  });
  onEl('#eDup', 'click', () => {
    const copy = JSON.parse(JSON.stringify(p));
    delete copy.builtin;
    copy.id = uid();
    copy.name = `${p.name} (copy)`;
    for (const st of copy.steps) st.id = uid();
    data.presets.push(copy);
    editId = copy.id;
    save();
    render();
  });
  onEl('#eDel', 'click', () => {
    if (data.presets.length <= 1) return toast('Keep at least one preset');
    confirmBox(`Delete "${p.name}"?`, () => {
      data.presets = data.presets.filter((x) => x !== p);
      editId = chosenPreset() ? data.settings.presetId : data.presets[0].id;
      save();
      render();
    }, 'Delete');
  });
  const rowsBox = $('#eRows');
  for (const g of document.querySelectorAll('[data-grip]')) {
    onEl(g, 'pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      const row = g.closest('[data-row]');
      dragRows(rowsBox, row, '[data-row]', 'row', (order) => {
        const next = order.map((i) => p.steps[Number(i)]);
        if (next.some((st, i) => st !== p.steps[i])) {
          p.steps = next;
          save();
        }
        render();
      });
    });
  }
}

// ---- Statistics and backup --------------------------------------------------------------------

// Renames a step in every history record and every preset; a name that another step has merges
// the two in the averages.
function renameEverywhere(oldName, newName) {
  const key = stepKey(oldName);
  const name = String(newName || '').trim();
  if (!key || !name) return;
  for (const rec of data.history) for (const st of rec.steps || []) if (stepKey(st.name) === key) st.name = name;
  for (const p of data.presets) for (const st of p.steps) if (!st.group && stepKey(st.name) === key) st.name = name;
  save();
}

function timerStatsHTML() {
  const avgs = Object.values(averages()).map((a) => ({...a, avg: a.total / a.count})).sort((a, b) => b.avg - a.avg);
  const top = Math.max(1, avgs.length ? avgs[0].avg : 0);
  const logged = data.history.reduce((a, r) => a + doneSpent(r), 0);
  const avgCard = avgs.length
    ? `<h3>Average time per step · biggest bottleneck: ${esc(avgs[0].name)} · ${timerPlural(data.history.length, 'session', 'sessions')}, ${fmtMin(logged)} logged</h3>
      <table class="t-table"><thead><tr><th>Step</th><th></th><th>Avg</th><th>Runs</th></tr></thead><tbody>
      ${avgs.map((a, i) => `<tr><td><span class="t-ren" data-avg="${i}" title="Rename this step in every session (renaming it to another step's name merges them)">${esc(a.name)}</span>${i < 2 ? ' <span class="tag">Fix this</span>' : ''}</td>
        <td class="t-barcell"><div class="hbar${i < 2 ? ' hot' : ''}" style="width:${(a.avg / top) * 100}%"></div></td><td>${fmt(a.avg)}</td><td>${a.count}</td></tr>`).join('')}
      </tbody></table>
      <p class="hint">The steps at the top are where to make templates, presets, loops or samples, or where to practice getting faster. Click a step's name to rename it everywhere; give two steps the same name to merge them.</p>`
    : '<h3>Average time per step</h3><p class="muted">Finish a session to see where your time goes.</p>';
  const history = data.history.length
    ? `<table class="t-table"><thead><tr><th>Date</th><th>Song / preset</th><th>Mode</th><th>Time</th><th></th></tr></thead><tbody>
      ${data.history.map((r, i) => `<tr><td>${esc(timerDate(r.startedAt))}</td>
        <td>${r.completed ? '🏁 ' : ''}${r.song ? `<b>${esc(r.song)}</b><div class="hint">${esc(r.preset)}</div>` : esc(r.preset)}</td>
        <td>${esc(r.mode)}</td><td>${fmt(doneSpent(r))}</td>
        <td class="t-nowrap"><button class="small" data-view="${i}">View</button> <button class="small iconbtn danger" data-drop="${i}">✕</button></td></tr>`).join('')}
      </tbody></table>`
    : '<p class="muted">No sessions yet.</p>';
  const notes = [];
  for (const r of data.history) {
    for (const st of r.steps || []) if (st.note && notes.length < 30) notes.push({r, st});
  }
  const notesCard = notes.length
    ? `<div class="card"><h3>Step notes</h3>${notes.map(({r, st}) => `<div class="t-notel"><span class="hint">${esc(timerDate(r.endedAt))}</span> <b>${esc(st.name)}</b>${r.song ? ` · ${esc(r.song)}` : ''}<div>${esc(st.note)}</div></div>`).join('')}</div>`
    : '';
  return `<div class="card" id="tAvg">${avgCard}</div>
  <div class="card" id="tHistory"><h3>History</h3>${history}</div>
  ${notesCard}
  <div class="card"><h3>Backup &amp; share</h3>
    <p class="muted">Copy your presets (and optionally your history) as text. Paste it into another computer or send it to another producer, and they import it here.</p>
    <div class="row"><button id="bPresets">Copy presets</button><button id="bAll">Copy everything</button><button id="bImport">Import…</button><button id="bClear" class="danger">Clear history</button></div>
  </div>`;
}

function exportText(withHistory) {
  const out = {app: 'keldrin', version: 1, presets: data.presets.map(({builtin, ...p}) => p)};
  if (withHistory) out.history = data.history;
  return JSON.stringify(out, null, 1);
}

function openExport(title, text) {
  const root = $('#modalRoot');
  root.innerHTML = `<div class="modal"><div class="card" role="dialog" aria-modal="true"><h2>${esc(title)}</h2>
    <textarea id="xText" class="mono t-xtext" readonly></textarea>
    <div class="row actions"><button id="xClose">Close</button><button id="xCopy" class="primary">Copy</button></div></div></div>`;
  const box = $('#xText');
  box.value = text;
  $('#xClose').onclick = () => (root.innerHTML = '');
  $('#xCopy').onclick = async () => {
    try {
      await navigator.clipboard.writeText(text);
      toast('Copied');
    } catch (e) {
      box.focus();
      box.select();
      toast('Press Ctrl+C to copy');
    }
  };
}

function importText(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    toast("That doesn't look like Varnel OS data");
    return false;
  }
  let n = 0;
  let m = 0;
  if (doc && Array.isArray(doc.presets)) {
    for (const p of doc.presets) {
      if (!p || !p.name || !Array.isArray(p.steps)) continue;
      let name = String(p.name);
      if (data.presets.some((x) => x.name === name)) name += ' (imported)';
      data.presets.push({
        id: uid(),
        name,
        steps: p.steps.map((s) => ({
          id: uid(),
          name: s && s.name !== undefined && s.name !== null ? String(s.name) : '',
          mins: s && typeof s.mins === 'number' && Number.isFinite(s.mins) ? s.mins : 0,
          group: !!(s && s.group),
        })),
      });
      n++;
    }
  }
  if (doc && Array.isArray(doc.history)) {
    const ids = new Set(data.history.map((r) => r && r.id));
    for (const r of doc.history) {
      if (!r || ids.has(r.id) || !Array.isArray(r.steps)) continue;
      ids.add(r.id);
      data.history.push(r);
      m++;
    }
  }
  data.history.sort((a, b) => (Number(b.startedAt) || 0) - (Number(a.startedAt) || 0));
  save();
  $('#modalRoot').innerHTML = '';
  render();
  toast(`Imported ${timerPlural(n, 'preset', 'presets')}${m ? `, ${timerPlural(m, 'session', 'sessions')}` : ''}`);
  return true;
}

function openImport() {
  const root = $('#modalRoot');
  root.innerHTML = `<div class="modal"><div class="card" role="dialog" aria-modal="true"><h2>Import</h2>
    <p>Paste exported text, or choose a .json file. Imported presets are added next to yours. Nothing gets overwritten.</p>
    <textarea id="iText" class="mono t-xtext" placeholder='{"app":"keldrin", ...}'></textarea>
    <input type="file" id="iFile" accept=".json,application/json,text/plain">
    <div class="row actions"><button id="iCancel">Cancel</button><button id="iGo" class="primary">Import</button></div></div></div>`;
  $('#iFile').addEventListener('change', async (e) => {
    const file = e.target.files && e.target.files[0];
    if (file) $('#iText').value = await file.text();
  });
  $('#iCancel').onclick = () => (root.innerHTML = '');
  $('#iGo').onclick = () => importText($('#iText').value);
}

function bindTimerStats() {
  if (view === 'summary') return bindSummary();
  if (view === 'presets') return bindPresets();
  if (view !== 'run' || data.session) return;
  const avgs = Object.values(averages()).map((a) => ({...a, avg: a.total / a.count})).sort((a, b) => b.avg - a.avg);
  for (const el of document.querySelectorAll('.t-ren[data-avg]')) {
    onEl(el, 'click', () => {
      const a = avgs[Number(el.dataset.avg)];
      renameInPlace(el, a.name, (name) => {
        renameEverywhere(a.name, name);
        toast('Step renamed in every session');
      });
    });
  }
  for (const b of document.querySelectorAll('[data-view]')) {
    onEl(b, 'click', () => {
      data.lastSummary = data.history[Number(b.dataset.view)].id;
      view = 'summary';
      render();
    });
  }
  for (const b of document.querySelectorAll('[data-drop]')) {
    onEl(b, 'click', () => {
      data.history.splice(Number(b.dataset.drop), 1);
      save();
      render();
    });
  }
  onEl('#bPresets', 'click', () => openExport('Presets', exportText(false)));
  onEl('#bAll', 'click', () => openExport('Everything', exportText(true)));
  onEl('#bImport', 'click', openImport);
  onEl('#bClear', 'click', () => confirmBox('Clear all session history? Presets are kept.', () => {
    data.history = [];
    save();
    render();
  }, 'Clear'));
}
