"""Memory over many varied raster calls: the process's RSS and its number of
memory mappings (/proc/self/maps) after 1,000 and after 10,000 raster calls
that cycle through plots of all 25 layer types: every gallery plot
(examples/gallery.py, with its Zarr, OME-Zarr and AnnData fixtures) and its
main layer alone in the default view, at several sizes, with their colormaps
swapped and with the main layer of the next gallery plot drawn over them.

A host that redraws for hours must stay flat: the goal is at most 50 MB of RSS
and 100 mappings more at 10,000 calls than at 1,000 (the kernel's mapping limit,
vm.max_map_count, is 65,530 by default).

    python bench/layer_types_memory.py [--calls 10000] [--mark 1000]
"""

import argparse
import asyncio
import itertools
import pathlib
import sys
import tempfile
import time

import zelto_derad._internal as z

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import gallery  # noqa: E402

SIZES = [(160, 120), (97, 131), (320, 200), (24, 16)]
COLORMAPS = [None, "Magma", "Greys", "Jet"]


def usage():
    """RSS in MB and the number of mappings of this process."""
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024
    with open("/proc/self/maps") as f:
        maps = sum(1 for _ in f)
    return rss, maps


def with_colormap(value, colormap):
    """The plot description with every continuous colormap replaced."""
    if isinstance(value, dict):
        out = {k: with_colormap(v, colormap) for k, v in value.items()}
        if out.get("color_mode") == "Quantitative" and isinstance(out.get("color_params"), dict):
            out["color_params"] = dict(out["color_params"], colormap=colormap)
        return out
    if isinstance(value, list):
        return [with_colormap(v, colormap) for v in value]
    return value


def main_layer(name, plot):
    return next(layer for layer in plot["plot_params"]["layers"] if layer["layer_type"] == name)


def variants(data_dir):
    """Plot descriptions of every layer type: each gallery plot, its main
    layer alone in the default view, and the plot with the next entry's main
    layer drawn over it; each at every size and colormap."""
    # The entries named after a layer type (others, such as a legend built of
    # points and texts, show a use of several types).
    entries = [(name, plot) for name, plot in ((name, make(data_dir)) for name, (_, make) in gallery.ENTRIES.items())
               if any(layer["layer_type"] == name for layer in plot["plot_params"]["layers"])]
    bases = []
    for k, (name, full) in enumerate(entries):
        bases.append(full)
        alone = dict(plot_type="LayeredPlot", plot_params={"layers": [main_layer(name, full)]})
        if "stores" in full:
            alone["stores"] = full["stores"]
        bases.append(alone)
        next_name, next_full = entries[(k + 1) % len(entries)]
        overlay = dict(full, plot_params=dict(full["plot_params"], layers=[
            *full["plot_params"]["layers"], main_layer(next_name, next_full)]))
        stores = {**full.get("stores", {}), **next_full.get("stores", {})}
        if stores:
            overlay["stores"] = stores
        bases.append(overlay)
    for base, (w, h), colormap in itertools.product(bases, SIZES, COLORMAPS):
        plot = with_colormap(base, colormap) if colormap else base
        yield dict(plot, width=w, height=h)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--mark", type=int, default=1000)
    args = parser.parse_args()

    data_dir = pathlib.Path(tempfile.mkdtemp())
    plots = []
    for plot in variants(data_dir):
        try:
            await z.render_py(**plot)
        except Exception:  # an overlay whose layers cannot share a view
            continue
        plots.append(plot)
    types = {layer["layer_type"] for plot in plots for layer in plot["plot_params"]["layers"]}
    print(f"{len(plots)} varied plots of {len(types)} layer types", flush=True)

    seen = {}
    start = time.perf_counter()
    for i in range(1, args.calls + 1):
        await z.render_py(**plots[(i * 7919) % len(plots)])
        if i in (args.mark, args.calls):
            seen[i] = usage()
    elapsed = time.perf_counter() - start
    for i in sorted(seen):
        print(f"after {i:6d} varied raster calls: RSS {seen[i][0]:8.1f} MB, {seen[i][1]:6d} mappings")
    if len(seen) == 2:
        (rss_a, maps_a), (rss_b, maps_b) = (seen[i] for i in sorted(seen))
        print(f"growth from {args.mark} to {args.calls} calls: RSS {rss_b - rss_a:+.1f} MB (goal within 50 MB), "
              f"mappings {maps_b - maps_a:+d} (goal within 100); {elapsed / args.calls * 1e3:.1f} ms per call")


if __name__ == "__main__":
    asyncio.run(main())
