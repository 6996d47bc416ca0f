"""Renders the example plots.

Renders every plot description examples/*.json to out/examples/<name>.png and
.svg, then the gallery (examples/gallery.py) with its index page.
"""

import logging
import pathlib
import sys

import zelto_derad._internal as internal

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main():
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    internal.log_info(f"zelto_derad._internal loaded from {internal.__file__}")

    sys.path.insert(0, str(ROOT / "examples"))
    import render_plot

    import gallery

    out_dir = ROOT / "out" / "examples"
    for description in sorted((ROOT / "examples").glob("*.json")):
        for written in render_plot.render_file(description, out_dir):
            print(f"wrote {written.relative_to(ROOT)}", flush=True)
    return gallery.main([None, str(out_dir)])


if __name__ == "__main__":
    sys.exit(main())
