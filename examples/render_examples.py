"""Renders the example plots: the gallery (examples/gallery.py), which holds
the plot descriptions examples/*.json too, to out/examples/<name>.png and
.svg, with its index page.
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
    import gallery

    return gallery.main([None, str(ROOT / "out" / "examples")])


if __name__ == "__main__":
    sys.exit(main())
