#!/usr/bin/env python3
# A plain reference for the tracker import, written straight from its rules: both exports read with
# the csv module, every row checked and written with its own statements (the module's statement
# cache reuses them), everything in one deferred transaction.
#
#   tracker_import_reference.py TEMPLATE.DB PERF.CSV IG.CSV ZONE RUNS KEEP.DB
#
# Each run imports into a fresh copy of the template (the copy is not timed). Prints the median
# time of the runs in ms and the counts as JSON; the last run's store is left at KEEP.DB.
import csv
import datetime
import json
import re
import shutil
import sqlite3
import sys
import time
from zoneinfo import ZoneInfo

SHEET = ZoneInfo("America/Los_Angeles")
POST_TIME = re.compile(r"(\d{1,2}/\d{1,2})\s+(\d{1,2}):(\d{2})\s*([ap]m)", re.I)
LAYOUTS = ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M")


def now_ms():
    return int(time.time() * 1000)


def read_rows(path):
    with open(path, encoding="utf-8-sig", newline="") as f:
        return [[c.strip() for c in row] for row in csv.reader(f) if row]


def header(rows, a, b):
    for i, row in enumerate(rows[:15]):
        low = [c.lower() for c in row]
        if a in low and b in low:
            return i, {c: j for j, c in enumerate(low) if c}
    return None


def cell(row, hmap, name):
    j = hmap.get(name)
    return row[j] if j is not None and j < len(row) else None


def num(text):
    kept = "".join(ch for ch in text if ch in "0123456789-.")
    try:
        return float(kept) if kept else None
    except ValueError:
        return None


def decimal(text):
    t = text.strip()
    if t.startswith("+"):
        t = t[1:]
    return int(t) if t.isdigit() and t.isascii() else None


def day_of(y, m, d):
    try:
        return datetime.date(y, m, d)
    except ValueError:
        return None


def infer_date(text, ref):
    parts = text.strip().split("/")
    if len(parts) < 2:
        return None
    m, d = decimal(parts[0]), decimal(parts[1])
    if m is None or d is None:
        return None
    if len(parts) >= 3:
        y = parts[2].strip()
        y = -decimal(y[1:]) if y.startswith("-") and decimal(y[1:]) is not None else decimal(y)
        if y is not None:
            return day_of(y + 2000 if y < 100 else y, m, d)
    same = day_of(ref.year, m, d)
    if same is None:
        return None
    if same > ref + datetime.timedelta(days=1):
        return day_of(ref.year - 1, m, d)
    return same


def to_utc_ms(text, zone):
    for layout in LAYOUTS:
        try:
            wall = datetime.datetime.strptime(text.strip(), layout)
        except ValueError:
            continue
        return int(wall.replace(tzinfo=zone).timestamp()) * 1000
    return None


def post_time(text, day, zone):
    if text is None or text == "" or text.lower() in ("false", "no"):
        return False, None
    m = POST_TIME.search(text)
    if not m:
        return True, None
    date = infer_date(m.group(1), day + datetime.timedelta(days=60))
    if date is None:
        return True, None
    h, mi = int(m.group(2)), int(m.group(3))
    h = (0 if h == 12 else h) + (12 if m.group(4)[0] in "pP" else 0)
    if h >= 24 or mi >= 60:
        return True, None
    return True, to_utc_ms(f"{date:%Y-%m-%d}T{h:02}:{mi:02}", zone)


def stats(row, hmap):
    out = []
    for name in ("views", "avg watch (sec)", "likes", "comments", "shares", "saves"):
        c = cell(row, hmap, name)
        out.append(num(c) if c is not None else None)
    return out


def first_line(text):
    for line in text.split("\n"):
        if line.strip():
            return line.strip()
    return ""


def yt_title(caption):
    line = first_line(caption)
    title = line[:100].rstrip() if len(line) > 100 else line
    seen, tags = set(), []
    for tag in re.findall(r"#\w+", caption):
        if tag.lower() not in seen:
            seen.add(tag.lower())
            tags.append(tag)
    for tag in tags:
        if tag.lower() in line.lower():
            continue
        if len(title) + 1 + len(tag) <= 100:
            title += " " + tag
    return title


def whole(v):
    return None if v is None else int(v)


class Import:
    def __init__(self, db):
        self.db = db
        self.posts = self.skipped = self.videos = 0

    def song_id(self, title):
        t = title.strip()
        row = self.db.execute("SELECT id FROM c_songs WHERE title=?1", (t,)).fetchone()
        if row:
            return row[0]
        link = self.db.execute(
            "SELECT id FROM songs WHERE name=?1 COLLATE NOCASE AND hidden=0 ORDER BY active DESC LIMIT 1", (t,)).fetchone()
        cur = self.db.execute("INSERT INTO c_songs(title, library_song_id, created_at) VALUES(?1, ?2, ?3)",
                              (t, link[0] if link else None, now_ms()))
        return cur.lastrowid

    def hook_id(self, text):
        t = text.strip()
        if not t:
            return None
        self.db.execute("INSERT OR IGNORE INTO c_hooks(text, created_at) VALUES(?1, ?2)", (t, now_ms()))
        row = self.db.execute("SELECT id FROM c_hooks WHERE text=?1", (t,)).fetchone()
        return row[0] if row else None

    def write(self, r):
        db = self.db
        ig = r["ig"]
        if ig and db.execute("SELECT EXISTS(SELECT 1 FROM c_posts WHERE platform='instagram' AND platform_media_id=?1)",
                             (ig["media_id"],)).fetchone()[0]:
            self.skipped += 1
            return
        if db.execute("SELECT EXISTS(SELECT 1 FROM c_videos WHERE source_path=?1)", (r["key"],)).fetchone()[0]:
            self.skipped += 1
            return
        low = r["song"].strip().lower()
        song = None if not low or low.startswith("original") else self.song_id(r["song"])
        created = r["time"] if r["time"] is not None else now_ms()
        video = db.execute(
            "INSERT INTO c_videos(source_path, song_id, sound, format, environment, length_sec, status, winner, imported, "
            "created_at) VALUES(?1,?2,?3,?4,?5,?6,'posted',?7,1,?8)",
            (r["key"], song, r["song"], r["format"], r["environment"], r["length"], 1 if r["winner"] else 0,
             created)).lastrowid
        variant = db.execute("INSERT INTO c_variants(video_id, hook_id, variant_no, caption) VALUES(?1, ?2, 1, ?3)",
                             (video, self.hook_id(r["hook"]), r["caption"])).lastrowid
        self.videos += 1
        if ig:
            post = db.execute(
                "INSERT INTO c_posts(variant_id, platform, post_type, caption, scheduled_at_utc, status, "
                "platform_media_id, permalink, published_at_utc) VALUES(?1,'instagram',?2,?3,?4,'published',?5,?6,?4)",
                (variant, "reel" if ig["shared"] else "trial_reel", r["caption"], ig["time"], ig["media_id"],
                 ig["permalink"])).lastrowid
            self.posts += 1
            views, avg, likes, comments, shares, saves = ig["stats"]
            if any(v is not None for v in ig["stats"]):
                share = avg / r["length"] if avg is not None and r["length"] is not None and r["length"] > 0 else None
                db.execute(
                    "INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, watch_pct, likes, comments, "
                    "shares, saves) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                    (post, ig["synced"] if ig["synced"] is not None else now_ms(), whole(views), avg, share,
                     whole(likes), whole(comments), whole(shares), whole(saves)))
        for network, at in r["networks"]:
            yt = network == "youtube"
            db.execute(
                "INSERT INTO c_posts(variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, status) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                (variant, network, "short" if yt else "post", r["caption"], yt_title(r["caption"]) if yt else "", at,
                 "scheduled" if at is not None and at > now_ms() else "published"))
            self.posts += 1


def feed(c):
    return not (c is not None and c.lower() == "false")


def winner(c):
    low = (c or "").lower()
    return c is not None and ("winner" in low or low in ("yes", "true", "\u2705"))


def sheet(c):
    return to_utc_ms(c, SHEET) if c is not None else None


def run(db, perf_path, ig_path, zone):
    tz = ZoneInfo(zone)
    today = datetime.datetime.now(tz).date()
    imp = Import(db)
    ig_rows, ig_map = {}, {}
    rows = read_rows(ig_path)
    h = header(rows, "ig media id", "posted at")
    if not h:
        raise SystemExit("The IG Raw Data CSV has no 'IG Media ID' / 'Posted At' header.")
    start, ig_map = h
    for row in rows[start + 1:]:
        mid = cell(row, ig_map, "ig media id")
        if not mid:
            continue
        length = cell(row, ig_map, "length (sec)")
        ig_rows[mid] = {"posted": sheet(cell(row, ig_map, "posted at")), "length": num(length) if length is not None else None,
                        "permalink": cell(row, ig_map, "permalink") or "", "caption": cell(row, ig_map, "caption") or "",
                        "row": row}
    used = set()
    rows = read_rows(perf_path)
    h = header(rows, "date", "caption")
    if not h:
        raise SystemExit("The Performance Log CSV has no 'Date' / 'Caption' header row.")
    start, hmap = h
    for row in rows[start + 1:]:
        date, caption = cell(row, hmap, "date") or "", cell(row, hmap, "caption") or ""
        if not date and not caption:
            continue
        mid = cell(row, hmap, "ig media id") or ""
        ig = ig_rows.get(mid) if mid else None
        day = infer_date(date, today)
        if ig and ig["posted"] is not None:
            when = ig["posted"]
        elif day:
            when = to_utc_ms(f"{day:%Y-%m-%d}T12:00", tz)
        else:
            when = None
        length = cell(row, hmap, "length (sec)")
        length = num(length) if length is not None else None
        if length is None and ig:
            length = ig["length"]
        file = cell(row, hmap, "file name") or ""
        key = f"import:ig:{mid}" if mid else f"import:file:{file}" if file else f"import:row:{date}:{first_line(caption)}"
        post = None
        if mid:
            post = {"time": when, "stats": stats(row, hmap), "media_id": mid,
                    "permalink": cell(row, hmap, "ig permalink") or (ig["permalink"] if ig else ""),
                    "shared": feed(cell(row, hmap, "shared to feed?")), "synced": sheet(cell(row, hmap, "ig last synced"))}
        networks = []
        for column, network in (("tiktok", "tiktok"), ("yt", "youtube")):
            meant, at = post_time(cell(row, hmap, column), day or today, tz)
            if meant:
                networks.append((network, at))
        used.add(mid)
        song = ""
        for name in ("sound / song", "sound", "song"):
            c = cell(row, hmap, name)
            if c is not None:
                song = c
                break
        imp.write({"key": key, "time": when, "length": length, "format": cell(row, hmap, "format") or "",
                   "environment": cell(row, hmap, "environment") or "", "hook": cell(row, hmap, "hook") or "",
                   "song": song, "caption": caption, "winner": winner(cell(row, hmap, "winner?")), "ig": post,
                   "networks": networks})
    for mid in sorted(ig_rows):
        if mid in used:
            continue
        ig = ig_rows[mid]
        row = ig["row"]
        post = {"time": ig["posted"], "stats": stats(row, ig_map), "media_id": mid, "permalink": ig["permalink"],
                "shared": feed(cell(row, ig_map, "shared to feed?")), "synced": sheet(cell(row, ig_map, "last synced"))}
        imp.write({"key": f"import:ig:{mid}", "time": ig["posted"], "length": ig["length"], "format": "", "environment": "",
                   "hook": "", "song": "", "caption": ig["caption"], "winner": False, "ig": post, "networks": []})
    return {"posts": imp.posts, "skipped": imp.skipped, "videos": imp.videos}


def main():
    template, perf, ig, zone, runs, keep = sys.argv[1:7]
    times, counts = [], None
    for _ in range(int(runs)):
        shutil.copyfile(template, keep)
        db = sqlite3.connect(keep, isolation_level=None)
        db.execute("PRAGMA foreign_keys=ON")
        t = time.perf_counter()
        db.execute("BEGIN DEFERRED")
        counts = run(db, perf, ig, zone)
        db.execute("COMMIT")
        times.append(time.perf_counter() - t)
        db.close()
    times.sort()
    print(times[len(times) // 2] * 1000, json.dumps(counts, separators=(",", ":")))


if __name__ == "__main__":
    main()
