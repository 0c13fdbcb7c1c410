"""Writes one page per artboard of the dump, p01.html onwards."""
import argparse
import html
import json
import os

ap = argparse.ArgumentParser()
ap.add_argument("--dump")
ap.add_argument("--out")
ap.add_argument("--title")
a = ap.parse_args()
with open(a.dump, encoding="utf-8") as f:
    dump = json.load(f)
pages = os.path.join(a.out, "pages")
os.makedirs(pages, exist_ok=True)
for i, board in enumerate(dump["artboards"], 1):
    with open(os.path.join(pages, "p%02d.html" % i), "w", encoding="utf-8") as f:
        f.write("<!doctype html><title>%s</title><h1>%s</h1>" % (html.escape(a.title), html.escape(board["name"])))
with open(os.path.join(a.out, "index.html"), "w", encoding="utf-8") as f:
    f.write("gen_html's own index")
if os.environ.get("FAKE_GEN_QUIET") is None:
    print("wrote %d pages" % len(dump["artboards"]))
