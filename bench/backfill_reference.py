#!/usr/bin/env python3
# A plain reference for the bulk backfill proposal, written straight from its rules and with no
# care for speed: one EXISTS query per busy entry and planned video, every busy entry walked for
# every clash test. Prints the rows as JSON. Captions are taken as stored, so the store it is run
# on must hold captions that the cleaning leaves alone (one line, no call to action, no hashtags).
#
#   backfill_reference.py LIBRARY.DB START_DATE PER_DAY NETWORK,... ID,...
import datetime
import json
import sqlite3
import sys
import time
from zoneinfo import ZoneInfo


def settings(db):
    row = db.execute("SELECT value FROM settings WHERE key='content'").fetchone()
    stored = json.loads(row[0]) if row else {}
    return stored if isinstance(stored, dict) else {}


def text_of(s, key):
    v = s.get(key)
    if isinstance(v, str):
        return v.strip()
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return json.dumps(v)
    return ""


def slots_of(s):
    out = []
    for piece in text_of(s, "post_slots").split(","):
        piece = piece.strip()
        h, _, m = piece.partition(":")
        if _ and 1 <= len(h) <= 2 and 1 <= len(m) <= 2 and h.isdigit() and m.isdigit() and int(h) < 24 and int(m) < 60:
            out.append((int(h), int(m)))
    return out or [(18, 0)]


def spacing_of(s):
    try:
        v = float(text_of(s, "min_gap_min"))
    except ValueError:
        return 7_200_000
    return int(max(v, 0)) * 60_000


def to_utc_ms(day, hour, minute, zone):
    wall = datetime.datetime(day.year, day.month, day.day, hour, minute, tzinfo=zone)
    return int(wall.timestamp()) * 1000


def main():
    db_path, start, per_day, networks, ids = sys.argv[1:6]
    networks = networks.split(",")
    ids = [int(i) for i in ids.split(",")]
    per_day = max(int(per_day), 1)
    db = sqlite3.connect(db_path)
    s = settings(db)
    zone = ZoneInfo(text_of(s, "tz") or "America/New_York")
    slots, spacing = slots_of(s), spacing_of(s)
    day = datetime.date.fromisoformat(start)

    videos = set()
    for i in ids:
        row = db.execute("SELECT video_id FROM c_variants WHERE id=?1", (i,)).fetchone()
        if row:
            videos.add(row[0])
    busy = [tuple(r) for r in db.execute(
        "SELECT DISTINCT p.scheduled_at_utc, p.platform FROM c_posts p JOIN c_variants x ON x.id=p.variant_id "
        "WHERE p.scheduled_at_utc IS NOT NULL AND (p.status='scheduled' OR p.status IN ('draft','failed'))")]
    kept = []
    for at, network in busy:
        own = any(db.execute(
            "SELECT EXISTS(SELECT 1 FROM c_posts p JOIN c_variants x ON x.id=p.variant_id WHERE x.video_id=?1 "
            "AND p.status IN ('draft','failed') AND p.scheduled_at_utc=?2)", (v, at)).fetchone()[0] for v in videos)
        if not own:
            kept.append((at, network))
    busy = kept

    earliest = int(time.time() * 1000) + 2_700_000
    placed, rows = 0, []

    def pick(d, nets):
        for h, m in slots:
            at = to_utc_ms(d, h, m, zone)
            if at < earliest:
                continue
            if any(n == bn and abs(at - b) < spacing for n in nets for b, bn in busy):
                continue
            busy.extend((at, n) for n in nets)
            return at
        return None

    for i in ids:
        video_id, no, caption = db.execute("SELECT video_id, variant_no, caption FROM c_variants WHERE id=?1", (i,)).fetchone()
        live = {r[0] for r in db.execute(
            "SELECT platform FROM c_posts WHERE variant_id=?1 AND status IN ('published','scheduled')", (i,))}
        nets = [n for n in networks if n not in live]
        if not nets:
            continue
        if placed >= per_day:
            day, placed = day + datetime.timedelta(days=1), 0
        at = None
        for tried in range(400):
            at = pick(day + datetime.timedelta(days=tried), nets)
            if at is not None:
                if tried:
                    day, placed = day + datetime.timedelta(days=tried), 0
                break
        if at is None:
            print(json.dumps("Ran out of free times. Lower the spacing or add post times in Settings."))
            return
        placed += 1
        local = datetime.datetime.fromtimestamp(at / 1000, zone).strftime("%Y-%m-%dT%H:%M")
        for n in nets:
            rows.append({"caption": caption, "local": local, "platform": n,
                         "post_type": "short" if n == "youtube" else "post" if n == "tiktok" else "reel",
                         "variant_id": i, "variant_no": no, "video_id": video_id, "yt_title": caption})
    print(json.dumps(rows, sort_keys=True, separators=(",", ":")))


main()
