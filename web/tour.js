'use strict';

// The walkthrough: one card per tab, a ring around the tab's button and an arrow pointing at it.
// It shows only what the program has: a card or sentence whose feature is missing is left out.
const Tour = (() => {
  const ALL_CARDS = [
    {
      v: 'artist',
      title: 'Artist',
      text: 'Your home base. Your level, XP and streak, your Road to releases, today’s goals and studio quests, and your socials once they’re connected.',
      bold: ['Road to releases'],
      needs: 'Artist',
      without: 'Your home base. Your level, XP and streak, and today’s and this week’s studio quests.',
    },
    {
      v: 'library',
      title: 'Library',
      text: 'Every Ableton project on your computer, found for you. Give each song a stage (idea → released) and see what’s next. Campaigns set goals; Catalog pitches your released songs to labels and channels.',
      bold: ['Campaigns', 'Catalog'],
      needs: 'Catalog',
      without: 'Every Ableton project on your computer, found for you. Give each song a stage (idea → released) and see what’s next. Campaigns set goals.',
    },
    {
      v: 'run',
      title: 'Studio',
      text: 'Sitting down to make music? Hit New session here. Work through your steps with a timer: studio time earns XP and keeps your streak alive.',
      bold: ['New session'],
    },
    {
      v: 'content',
      title: 'Content',
      only: 'Content',
      text: 'Your short-form video engine. Add a video, pick hooks, render versions with the text on them, and schedule or post them. Then see which ones hit.',
      bold: [],
    },
    {
      v: 'community',
      title: 'Community',
      only: 'Community',
      text: 'Profiles, the weekly leaderboard, a feed of what other producers finish, and messages with friends. Join with your email to get on the board.',
      bold: ['Join with your email'],
    },
  ];
  const GLIDE = 'left .25s ease, top .25s ease, width .25s ease, height .25s ease';

  let idx = 0;
  let overlay = null;
  let CARDS = ALL_CARDS;

  const built = (name) => typeof feature === 'function' && !!feature(name);
  function builtCards() {
    return ALL_CARDS.filter((c) => !c.only || built(c.only)).map((c) =>
      c.needs && !built(c.needs) ? {...c, text: c.without, bold: c.bold.filter((b) => c.without.includes(b))} : c,
    );
  }
  // The last card leads to the community when there is one to join.
  const joins = () => CARDS[CARDS.length - 1].v === 'community';

  const style = document.createElement('style');
  style.textContent = `
#tourLayer { position: fixed; inset: 0; z-index: 1100; }
#tourLayer .tour-ring {
  position: fixed; box-sizing: border-box; border: 2px solid var(--accent); border-radius: 12px;
  box-shadow: 0 0 0 100vmax rgba(0, 0, 0, .62); pointer-events: none; transition: ${GLIDE};
}
#tourLayer .tour-arrow {
  position: fixed; width: 0; height: 0; border-left: 9px solid transparent; border-right: 9px solid transparent;
  border-bottom: 12px solid var(--accent); transition: ${GLIDE};
}
#tourLayer .tour-card {
  position: fixed; box-sizing: border-box; background: var(--panel); border: 1px solid var(--line);
  border-radius: var(--radius); padding: 16px 18px; box-shadow: 0 12px 40px rgba(0, 0, 0, .45);
  transition: ${GLIDE};
}
#tourLayer .tour-n { font-size: 12px; font-weight: 800; color: var(--accent); margin-bottom: 4px; }
#tourLayer .tour-buttons { display: flex; align-items: center; gap: 8px; margin-top: 14px; }
#tourLayer .tour-buttons .tour-gap { flex: 1; }
`;
  document.head.appendChild(style);

  function textHTML(card) {
    let out = esc(card.text);
    for (const b of card.bold) out = out.replace(esc(b), `<b>${esc(b)}</b>`);
    return out;
  }

  function cardHTML() {
    const card = CARDS[idx];
    const first = idx === 0;
    const last = idx === CARDS.length - 1;
    const left = first ? '<button class="small" data-t="end">Skip walkthrough</button>' : '<button class="small" data-t="back">Back</button>';
    const skip = !first && !last ? '<button class="small ghost" data-t="end">Skip</button>' : '';
    const right = last
      ? `<button class="small primary" data-t="finish">${joins() ? 'Join the community' : 'Done'}</button>`
      : '<button class="small primary" data-t="next">Next</button>';
    return `<div class="tour-n">${idx + 1} / ${CARDS.length}</div>
      <h3>${esc(card.title)}</h3>
      <p>${textHTML(card)}</p>
      <div class="tour-buttons">${left}${skip}<span class="tour-gap"></span>${right}</div>`;
  }

  function place() {
    if (!overlay) return;
    const btn = document.querySelector(`#nav button[data-v="${CARDS[idx].v}"]`);
    if (!btn) return;
    const r = btn.getBoundingClientRect();
    const ww = window.innerWidth;
    const ring = overlay.querySelector('.tour-ring');
    Object.assign(ring.style, {
      left: `${r.left - 6}px`,
      top: `${r.top - 6}px`,
      width: `${r.width + 12}px`,
      height: `${r.height + 12}px`,
    });
    const arrow = overlay.querySelector('.tour-arrow');
    Object.assign(arrow.style, {left: `${r.left + r.width / 2 - 9}px`, top: `${r.bottom + 12}px`});
    const w = Math.min(360, ww - 32);
    const x = Math.max(16, Math.min(r.left + r.width / 2 - w / 2, ww - w - 16));
    const card = overlay.querySelector('.tour-card');
    Object.assign(card.style, {width: `${w}px`, left: `${x}px`, top: `${r.bottom + 28}px`});
  }

  function show() {
    view = CARDS[idx].v;
    render();
    const card = overlay.querySelector('.tour-card');
    card.innerHTML = cardHTML();
    for (const b of card.querySelectorAll('[data-t]')) b.onclick = () => act(b.dataset.t);
    const main = card.querySelector('[data-t="next"], [data-t="finish"]');
    if (main) main.focus();
    requestAnimationFrame(place);
  }

  function act(what) {
    if (what === 'next' && idx < CARDS.length - 1) {
      idx++;
      show();
    } else if (what === 'back' && idx > 0) {
      idx--;
      show();
    } else if (what === 'end') {
      end(false);
    } else if (what === 'finish') {
      end(true);
    }
  }

  function onKey(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      end(false);
    }
  }

  function end(finished) {
    if (!overlay) return;
    overlay.remove();
    overlay = null;
    window.removeEventListener('resize', place);
    document.removeEventListener('keydown', onKey, true);
    data.settings.tourDone = true;
    save();
    if (finished && joins()) {
      view = 'community';
      render();
      setTimeout(() => {
        const email = $('#cmEmail');
        if (email) email.focus();
      }, 400);
    }
  }

  function start() {
    idx = 0;
    CARDS = builtCards();
    if (!overlay) {
      overlay = document.createElement('div');
      overlay.id = 'tourLayer';
      overlay.innerHTML = `<div class="tour-ring"></div><div class="tour-arrow"></div>
        <div class="tour-card" role="dialog" aria-label="Walkthrough"></div>`;
      document.body.appendChild(overlay);
      window.addEventListener('resize', place);
      document.addEventListener('keydown', onKey, true);
    }
    show();
  }

  return {
    start,
    active: () => overlay !== null,
  };
})();
