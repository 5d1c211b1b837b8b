#!/usr/bin/env python3
# A second, independent reading of the phone snapshot's content section (captions left out), for
# the random comparison test and the benchmark.
#
#   phone_content_reference.py IN.JSON OUT.JSON [RUNS]
#
# IN.JSON is a list of fixtures {"now", "vers", "metrics"}; a metric value may be the text "nan".
# OUT.JSON receives the list of sections. With RUNS, the sections are computed that many times and
# the best time of one pass over all fixtures (seconds) is printed.
import json
import math
import sys
import time

LOOK_BACK = 4 * 86400000
LOOK_AHEAD = 14 * 86400000
RECENT = 60 * 86400000
GRACE = 2 * 3600000


def riff(text):
    for line in text.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        if line.strip():
            return " ".join(w for w in line.split() if not w.startswith("#"))
    return ""


def num(v):
    if v is None:
        return None
    if isinstance(v, str):
        return float(v)
    return float(v)


def out_real(v):
    if v is None or not math.isfinite(v):
        return None
    return float(v)


def is_live(p):
    return p["status"] in ("published", "scheduled")


def section(fx):
    now = fx["now"]
    metrics = {int(k): [num(x) for x in v] for k, v in fx["metrics"].items()}
    to_post, queue, recent = [], [], []
    for v in fx["vers"]:
        posts = v["posts"]
        live = [p for p in posts if is_live(p)]
        video = [p for p in live if p["platform"] in ("tiktok", "youtube")]
        timed = [p["at"] for p in video if p["at"] is not None]
        nets_live = {p["platform"] for p in live}
        if timed:
            at = min(timed)
            both = "instagram" in nets_live and "facebook" in nets_live
            if now - LOOK_BACK <= at <= now + LOOK_AHEAD and not both:
                to_post.append({
                    "at": at,
                    "hook": v["hook"],
                    "id": v["id"],
                    "length": out_real(v["length"]),
                    "need": [n for n in ("instagram", "facebook") if n not in nets_live],
                    "no": v["no"],
                    "nvers": v["nvers"],
                    "song": v["song"],
                    "trial": v["no"] >= 2,
                    "ttyt": [{"at": p["at"], "n": p["platform"], "s": p["status"]} for p in video],
                    "video": v["url"],
                })
        groups = {}
        for p in posts:
            if p["status"] == "scheduled" and p["at"] is not None:
                groups.setdefault(p["at"], []).append(p["platform"])
        for at, nets in groups.items():
            queue.append({"at": at, "hook": v["hook"], "nets": nets, "no": v["no"], "nvers": v["nvers"],
                          "riff": riff(v["caption"]), "song": v["song"]})
        live_times = [p["at"] for p in live if p["at"] is not None]
        published = [p for p in posts if p["status"] == "published"]
        if live_times and published and not v["archived"]:
            first = min(live_times)
            if now - RECENT <= first <= now:
                views = likes = ss = wsum = weight = 0.0
                nets = {}
                for p in published:
                    m = metrics.get(p["id"], [None] * 6)
                    vw, wp, lk, cm, sh, sv = m
                    v0 = vw if vw is not None else 0.0
                    if wp is not None:
                        wsum += v0 * wp
                        weight += v0
                    nets[p["platform"]] = {"c": out_real(cm), "l": out_real(lk), "t": p["post_type"] == "trial_reel",
                                           "v": out_real(vw), "w": out_real(wp)}
                    views += v0
                    likes += lk if lk is not None else 0.0
                    ss += (sh if sh is not None else 0.0) + (sv if sv is not None else 0.0)
                recent.append({"at": first, "hook": v["hook"], "likes": out_real(likes), "nets": nets, "no": v["no"],
                               "nvers": v["nvers"], "riff": riff(v["caption"]), "song": v["song"],
                               "ss": out_real(ss), "views": out_real(views),
                               "watch": out_real(wsum / weight) if weight > 0 else None, "winner": v["winner"]})
    to_post.sort(key=lambda i: i["at"])
    queue = sorted((i for i in queue if i["at"] >= now - GRACE), key=lambda i: i["at"])[:60]
    recent.sort(key=lambda i: i["at"], reverse=True)
    return {"queue": queue, "recent": recent[:120], "to_post": to_post}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        fixtures = json.load(f)
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        out = [section(fx) for fx in fixtures]
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    if len(sys.argv) > 3:
        print(best)


if __name__ == "__main__":
    main()
