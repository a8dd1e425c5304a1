import sys, time, json, random
sys.path.insert(0, '/work/wt/fastjson/bench')
import bench_json as b
import _probe, orjson
def best(fn, runs=7):
    t=1e9
    for _ in range(runs):
        t0=time.perf_counter(); fn(); t=min(t,time.perf_counter()-t0)
    return t*1e3
rec = b.make_records()["records"]
vals = list(rec.values())
contents = [r["content"] for r in vals]
nocontent = [{k: v for k, v in r.items() if k != "content"} for r in vals]
rng = random.Random(1)
floats = [rng.gauss(0, 0.04) for _ in range(768000)]
ints = [r["access_count"] for r in vals] * 10
for name, v, kw in [("contents", contents, {}), ("nocontent", nocontent, {}), ("records", rec, {}),
                    ("floats", floats, {}), ("floats indent", floats, {"indent": 2}), ("ints", ints, {}),
                    ("ascii contents", [c.encode('ascii','replace').decode() for c in contents], {})]:
    o = best(lambda: _probe.json_dumps(v, **kw))
    oj = best(lambda: orjson.dumps(v, option=orjson.OPT_INDENT_2 if kw else 0))
    print(f"{name:16} ours {o:7.1f} orjson {oj:7.1f}  size {len(_probe.json_dumps(v, **kw))/1e6:.1f}MB")
