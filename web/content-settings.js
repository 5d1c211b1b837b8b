// The content screen's Settings tab: every field saves on its own as it changes, and the screen
// reloads the content state after each save so a refused value shows the stored one again.
'use strict';

const ContentSettings = (() => {
  const C = Content;
  // The tracker files chosen for the import, kept across redraws until the import ran.
  const csv = {perf: null, ig: null};
  // The last connection test's line; a removed token clears it.
  let tested = '';
  let testing = false;
  let importing = false;

  const WIDTHS = [
    ['720', '720×1280'],
    ['1080', '1080×1920 (HD)'],
    ['1440', '1440×2560 (2K)'],
    ['2160', '2160×3840 (4K)'],
  ];
  const RATES = [
    ['60', '60'],
    ['30', '30'],
    ['source', 'Same as source'],
  ];
  // The one encoder built here; a value stored elsewhere is offered as it stands.
  const ENCODERS = [['x264', 'x264, CRF 18 (best quality)']];
  const KEYRING_SAVED = 'Saved in the keyring ✓ (paste to replace)';

  function data() {
    return C.state.data || {};
  }

  function settings() {
    const s = data().settings;
    return s && typeof s === 'object' ? s : {};
  }

  // A setting as the fields show it: texts as they are, numbers in their display form.
  function value(key) {
    const v = settings()[key];
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
    return '';
  }

  function on(key) {
    return settings()[key] === true;
  }

  // The user's home folder reads as "~".
  function tilde(p) {
    const text = String(p || '');
    const home = desktopApi && desktopApi.path ? String(desktopApi.path.home || '').replace(/\/+$/, '') : '';
    return home && (text === home || text.startsWith(home + '/')) ? '~' + text.slice(home.length) : text;
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // ---- Markup --------------------------------------------------------------------------------

  function field(key, {placeholder = '', wide = false} = {}) {
    return `<input class="cs-field${wide ? ' wide' : ''}" data-key="${key}" type="text" value="${esc(value(key))}"` +
      `${placeholder ? ` placeholder="${esc(placeholder)}"` : ''} autocomplete="off" spellcheck="false">`;
  }

  function row(label, inner, unit = '') {
    return `<label class="cs-row"><span class="cs-label">${esc(label)}</span><span class="cs-input">${inner}` +
      `${unit ? ` <span class="muted small">${esc(unit)}</span>` : ''}</span></label>`;
  }

  function check(key, label) {
    return `<label class="cs-check"><input type="checkbox" data-check="${key}"${on(key) ? ' checked' : ''}> <span>${esc(label)}</span></label>`;
  }

  function choice(key, options) {
    const stored = value(key);
    const list = options.slice();
    if (stored && !list.some(([v]) => v === stored)) list.push([stored, stored]);
    return `<select data-choice="${key}">${list.map(([v, label]) =>
      `<option value="${esc(v)}"${v === stored ? ' selected' : ''}>${esc(label)}</option>`).join('')}</select>`;
  }

  function card(id, title, body, hint) {
    return `<section class="card cs-card" data-card="${id}"><h3>${esc(title)}</h3>${body}` +
      `${hint ? `<p class="muted small cs-hint">${hint}</p>` : ''}</section>`;
  }

  function watchCard() {
    const ok = data().watch_ok === true;
    const folder = value('watch_dir');
    const shown = folder ? esc(tilde(folder)) : '<span class="muted">Not set yet</span>';
    const body = `<div class="cs-path${ok ? '' : ' missing'}"><span class="cs-folder">${shown}</span>` +
      `${ok ? '' : ' <span class="cs-missing">missing</span>'}` +
      ` <button class="btn ghost" data-act="watch">Choose…</button></div>`;
    const hint = 'The folder where your video editor saves finished videos.' +
      (ok ? '' : ' <b>This folder doesn’t exist yet: choose yours.</b>') +
      ' Only files exported after you chose the folder come in by themselves; bring older ones in with the Inbox’s “Add videos…”.';
    return card('watch', 'Watch folder', body, hint);
  }

  function matchCard() {
    const folder = value('match_dir');
    const body = `<div class="cs-path"><span class="cs-folder">${folder ? esc(tilde(folder)) : '<span class="muted">Not set yet</span>'}</span>` +
      ` <button class="btn ghost" data-act="match">Choose…</button></div>`;
    return card('match', 'Match files folder', body,
      'The folder of posted videos and clean originals that the Library’s “Match files…” scans.');
  }

  function secretRow(id, label, saved, emptyPlaceholder) {
    return row(label, `<input id="${id}" class="cs-secret" type="password" autocomplete="off" spellcheck="false" placeholder="${esc(saved ? KEYRING_SAVED : emptyPlaceholder)}">` +
      ` <button class="btn" data-act="${id}-save">Save to keyring</button>` +
      `${saved ? ` <button class="btn ghost" data-act="${id}-remove">Remove</button>` : ''}`);
  }

  function metricoolCard() {
    const from = 'From Metricool → Account settings → API';
    const body = row('User ID', field('user_id', {placeholder: from})) +
      row('Brand (blog) ID', field('blog_id', {placeholder: from})) +
      secretRow('csToken', 'API token', data().token_set === true, 'Paste your token') +
      `<div class="cs-test"><button class="btn ghost" data-act="test"${C.ready() && !testing ? '' : ' disabled'}>Test connection</button>` +
      ` <span class="small cs-tested${testing ? '' : tested.startsWith('Connected ✓') ? ' good' : tested ? ' bad' : ''}">${esc(testing ? 'Checking…' : tested)}</span></div>`;
    return card('metricool', 'Metricool', body,
      'API access needs Metricool’s Advanced or Custom plan. The token lives in the desktop keyring (Secret Service), never in Varnel OS’s files. The test only reads your brand list.');
  }

  function claudeCard() {
    const body = secretRow('csAiKey', 'Anthropic API key', settings().ai_key_saved === true, 'sk-ant-…') +
      row('Your genres', field('genres', {wide: true}));
    return card('claude', 'Claude', body,
      'One key serves three jobs: the opening line of descriptions after a render and on “✨ Write”, the pitch e-mails of the catalog, and reading contact lists. Create a key in the Anthropic console. The key lives in the desktop keyring (Secret Service).');
  }

  function planCard() {
    const body = row('Post times (best first)', field('post_slots', {wide: true})) +
      row('Space between posts on the same network', field('min_gap_min'), 'minutes') +
      check('trial_to_tt_yt', 'Post V2–V5 to TikTok and YouTube Shorts too, as normal posts (same day)') +
      check('meta_manual', 'I post Instagram + Facebook myself: plans cover TikTok and YouTube only, and my IG/FB posts join their version automatically after a stats sync') +
      check('fb_main', 'Also post to Facebook as a Reel (every version, trial or not)') +
      row('Time zone', field('tz')) +
      row('Default hashtags', field('hashtags', {wide: true})) +
      row('Leave out lines matching', field('cta_regex', {wide: true}));
    return card('plan', 'Default plan', body,
      'New videos start with the default hashtags under an empty first line. Lines matching the pattern are the DM call to action: dropped for TikTok and YouTube, replaced by the song’s line on Instagram and Facebook.');
  }

  function hookCard() {
    const body = row('Font', field('hook_font', {wide: true})) +
      row('Weight (font names)', field('hook_weight')) +
      row('Size · outline', `${field('hook_size')} ${field('hook_stroke')}`, 'px at 1080 wide') +
      row('Height · width', `${field('hook_y')} ${field('hook_width')}`, 'share of the frame') +
      row('Shadow · line height', `${field('hook_shadow')} ${field('hook_line')}`) +
      row('Text · outline color', `${field('hook_color')} ${field('hook_stroke_color')}`) +
      row('Renders go to', field('render_dir', {wide: true})) +
      row('Resolution · frame rate', `${choice('render_width', WIDTHS)} ${choice('render_fps', RATES)}`) +
      row('Encoder', choice('render_encoder', ENCODERS));
    return card('hook', 'Hook text', body,
      'The sliders of the version builder save here too. Text stays out of the top 14% and the bottom 20% of the frame. Renders are H.264 at the chosen resolution and rate in 9:16, audio copied, named song-date-vN. Hook sizes are pixels at 1080 wide and scale with the resolution.');
  }

  function trialCard() {
    const body = row('instagramData.type', field('ig_trial_type', {placeholder: 'TRIAL_REEL'})) +
      check('ig_trial_share_auto', 'Share to the main feed automatically if it does well (shareTrialAutomatically)') +
      check('trial_verified', 'I checked a trial reel scheduled from here and it worked');
    return card('trial', 'Trial reels', body,
      'Metricool documents the type “TRIAL_REEL” for the Instagram trial reel; leave it as that.');
  }

  // A chosen file shows by its name; the folder it came from is the dialog's business.
  function fileName(p) {
    return String(p).split('/').filter(Boolean).pop() || String(p);
  }

  function importCard() {
    const pick = (key, label) => row(label,
      `<span class="cs-folder">${csv[key] ? esc(fileName(csv[key])) : '<span class="muted">not chosen</span>'}</span>` +
      ` <button class="btn ghost" data-csv="${key}">Choose…</button>`);
    const body = '<p class="small cs-explain">In your content tracker sheet, open each tab and use File → Download → ' +
      'Comma-separated values. Running it again skips anything already imported.</p>' +
      pick('perf', 'Performance Log CSV') + pick('ig', 'IG Raw Data CSV') +
      `<div><button class="btn" data-act="import"${(csv.perf || csv.ig) && !importing ? '' : ' disabled'}>${importing ? 'Importing…' : 'Import'}</button></div>`;
    return card('import', 'Import from the Google Sheets tracker', body,
      'The sheet’s “Posted At” is Pacific time: it is converted to UTC on import and shown in the content time zone.');
  }

  function html() {
    return `<div class="cs">${watchCard()}${matchCard()}${metricoolCard()}${claudeCard()}${planCard()}${hookCard()}${trialCard()}` +
      `${data().legacy === true ? importCard() : ''}</div>`;
  }

  // ---- Actions -------------------------------------------------------------------------------

  function save(patch) {
    return C.call('content_set_settings', {patch}).then(() => toast('Saved', 4000), (e) => toast(errText(e), 4000))
      .then(() => C.reload());
  }

  function chooseWatch() {
    C.call('content_pick_dir').then((dir) => {
      if (typeof dir === 'string' && dir) return save({watch_dir: dir});
      return undefined;
    }, C.fail);
  }

  function chooseMatch() {
    C.call('content_pick_match_dir').then((dir) => {
      if (typeof dir === 'string' && dir) toast('Match folder set', 4000);
      C.reload();
    }, (e) => {
      C.fail(e);
      C.reload();
    });
  }

  function saveSecret(root, input, cmd, key, empty, done) {
    const el = root.querySelector(`#${input}`);
    const text = el ? el.value.trim() : '';
    if (!text) {
      toast(empty, 4000);
      return;
    }
    C.call(cmd, {[key]: text}).then(() => {
      if (el) el.value = '';
      // A new key may write what the old one could not: the automatic fill starts afresh.
      if (cmd === 'content_set_ai_key' && typeof C.parts.aiKeySaved === 'function') C.parts.aiKeySaved();
      toast(done, 4000);
      C.reload();
    }, (e) => toast(errText(e), 4000));
  }

  function removeSecret(cmd, key, what) {
    C.call(cmd, {[key]: ''}).then(() => {
      if (cmd === 'content_set_token') tested = '';
      toast(`${what} removed from the keyring`, 4000);
      C.reload();
    }, (e) => {
      C.fail(e);
      C.reload();
    });
  }

  function testConnection() {
    testing = true;
    tested = '';
    C.redraw();
    C.call('content_test').then((r) => {
      const networks = r && Array.isArray(r.networks) ? r.networks.map(String) : [];
      const label = r && r.label !== undefined && r.label !== null ? String(r.label) : '';
      tested = `Connected ✓ ${label} · ${networks.length ? networks.join(', ') : 'no networks listed'}`;
    }, (e) => {
      tested = errText(e);
    }).then(() => {
      testing = false;
      C.redraw();
    });
  }

  // A dialog that fails is taken as one cancelled: the choice stays as it was.
  function chooseCsv(key) {
    const title = key === 'perf' ? 'Performance Log CSV' : 'IG Raw Data CSV';
    C.call('content_pick_csv', {title}).then((p) => {
      if (typeof p === 'string' && p) csv[key] = p;
    }, () => {}).then(() => C.redraw());
  }

  // A failed import keeps both choices, so it can run again once the file is mended.
  function runImport() {
    importing = true;
    C.redraw();
    C.call('content_import', {perfCsv: csv.perf, igCsv: csv.ig}).then((r) => {
      const n = (k) => (r && Number.isFinite(Number(r[k])) ? Number(r[k]) : 0);
      toast(`Imported ${n('videos')} videos and ${n('posts')} posts (${n('skipped')} already there)`, 5000);
      csv.perf = null;
      csv.ig = null;
    }, (e) => toast(errText(e), 6000)).then(() => {
      importing = false;
      C.reload();
      C.redraw();
    });
  }

  function bind(root) {
    for (const el of root.querySelectorAll('input[data-key]')) {
      el.addEventListener('change', () => save({[el.dataset.key]: el.value.trim()}));
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') el.blur();
      });
    }
    for (const el of root.querySelectorAll('input[data-check]')) {
      el.addEventListener('change', () => save({[el.dataset.check]: el.checked}));
    }
    for (const el of root.querySelectorAll('select[data-choice]')) {
      el.addEventListener('change', () => save({[el.dataset.choice]: el.value}));
    }
    const act = (name, f) => {
      const b = root.querySelector(`[data-act="${name}"]`);
      if (b) b.onclick = f;
    };
    act('watch', chooseWatch);
    act('match', chooseMatch);
    act('csToken-save', () => saveSecret(root, 'csToken', 'content_set_token', 'token', 'Paste the token first', 'Token saved to the keyring'));
    act('csToken-remove', () => removeSecret('content_set_token', 'token', 'Token'));
    act('csAiKey-save', () => saveSecret(root, 'csAiKey', 'content_set_ai_key', 'key', 'Paste the key first', 'Key saved to the keyring'));
    act('csAiKey-remove', () => removeSecret('content_set_ai_key', 'key', 'Key'));
    act('test', testConnection);
    act('import', runImport);
    for (const b of root.querySelectorAll('[data-csv]')) b.onclick = () => chooseCsv(b.dataset.csv);
  }

  C.tabs.settings = {html, bind};
  // The version builder offers the same render options.
  C.parts.renderChoices = () => ({render_width: WIDTHS, render_fps: RATES, render_encoder: ENCODERS});
  return {html, bind};
})();
