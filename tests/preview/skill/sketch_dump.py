"""A small dumper for the tests: artboards are the top layers of class
"artboard" in the archive's pages/*.json; statistics come from the layers."""
import argparse
import json
import os
import sys
import zipfile
from collections import Counter


def iter_artboards(archive):
    for name in sorted(n for n in archive.namelist() if n.startswith("pages/") and n.endswith(".json")):
        page = json.loads(archive.read(name).decode("utf-8"))
        for layer in page.get("layers", []):
            if layer.get("_class") == "artboard":
                yield page.get("name"), layer


class Dumper:
    def __init__(self):
        self.stats = {"classes": Counter(), "fontnames": Counter(), "colors": Counter(), "fontsizes": Counter(),
                      "masked": 0, "rotated": 0, "invisible": 0}

    def norm_layer(self, layer):
        s = self.stats
        s["classes"][layer.get("_class", "?")] += 1
        if layer.get("hasClippingMask"):
            s["masked"] += 1
        if layer.get("rotation"):
            s["rotated"] += 1
        if layer.get("isVisible") is False:
            s["invisible"] += 1
            return None
        if "font" in layer:
            s["fontnames"][layer["font"]] += 1
        if "color" in layer:
            s["colors"][layer["color"]] += 1
        if "fontSize" in layer:
            s["fontsizes"][layer["fontSize"]] += 1
        if layer.get("_class") == "oval":
            print("!! oval layer approximated")
        return layer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src")
    ap.add_argument("--out-dump")
    ap.add_argument("--out-images")
    a = ap.parse_args()
    if os.environ.get("FAKE_DUMP_FAIL"):
        sys.stderr.write(os.environ["FAKE_DUMP_FAIL"])
        sys.exit(1)
    boards = []
    with zipfile.ZipFile(a.src) as archive:
        for page, board in iter_artboards(archive):
            item = {"name": board.get("name"), "page": page, "layers": len(board.get("layers", []))}
            frame = board.get("frame") or {}
            if "width" in frame:
                item["w"] = frame["width"]
                item["h"] = frame["height"]
            boards.append(item)
    os.makedirs(a.out_images, exist_ok=True)
    with open(os.path.join(a.out_images, "logo.png"), "wb") as f:
        f.write(b"png")
    with open(a.out_dump, "w", encoding="utf-8") as f:
        json.dump({"meta": {"kept": "yes"}, "artboards": boards}, f, ensure_ascii=False)
    print("dumped %d artboards" % len(boards))


if __name__ == "__main__":
    main()
