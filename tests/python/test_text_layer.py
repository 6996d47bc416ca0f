"""The text layer through the module's entry functions: parameters and
construction checks, SVG text elements, picks, font faces from the fonts
store, and glyphs drawn on the GPU."""

import asyncio
import io
import re
import shutil
import subprocess

import numpy as np
import pytest

import zelto_derad.zarr as host
from conftest import f32, failure, pick, pick_result, raster, raster_with_status, svg, svg_with_status
from test_camera_placement import CASES, SIZE, View, camera_of


def texts(**params):
    return {"layer_type": "TextLayer", "layer_params": params}


def text_elements(doc):
    return re.findall(r"<text [^>]*>[^<]*</text>", doc)


TWO = dict(text_vec=["a", "b"], position_x=f32(0, 1), position_y=f32(0, 1))
CODES2 = {"dtype": "Uint8", "values": [0, 1]}


# ---- parameters and construction ----------------------------------------------------


@pytest.mark.parametrize(
    "params,message",
    [
        (
            dict(TWO, text_size_unit_mode="Data", data_unit_mode_y="Pixels"),
            "text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'",
        ),
        # The unit modes are checked before any length.
        (
            dict(text_vec=["a", "b"], position_x=f32(1), text_size_unit_mode="Data", data_unit_mode_x="Normalized"),
            "text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'",
        ),
        (
            dict(text_vec=["a", "b"], position_x=f32(0, 1, 2), position_y=f32(0, 1)),
            "position_x has length 3 but text_vec has length 2",
        ),
        (
            dict(text_vec=["a", "b"], position_x=f32(0, 1), position_y=f32(0)),
            "position_y has length 1 but text_vec has length 2",
        ),
        # The colour is checked before the positions.
        (
            dict(
                text_vec=["a", "b"],
                position_x=f32(0),
                fill_color={"color_mode": "Quantitative", "color_params": {"values": f32(1), "colormap": "Viridis"}},
            ),
            "ColorMode values has length 1 but layer has 2 elements",
        ),
        (
            dict(
                TWO,
                filtering_criteria=[
                    {"criteria_mode": "Categorical", "criteria_params": {"codes": CODES2, "included_codes": [0]}},
                    {"criteria_mode": "Quantitative", "criteria_params": {"values": f32(1, 2, 3)}},
                ],
            ),
            "EmphasisCriteria values has length 3 but layer has 2 elements",
        ),
    ],
)
def test_constructor_checks_in_order(params, message):
    assert message in failure(texts(**params))


@pytest.mark.parametrize(
    "modes",
    [
        dict(text_size_unit_mode="Data"),
        dict(text_size_unit_mode="Normalized", data_unit_mode_x="Pixels", data_unit_mode_y="Normalized"),
        dict(text_size_unit_mode={"Pixels": None}, data_unit_mode_x="Pixels"),
    ],
)
def test_accepted_unit_modes(modes):
    assert len(text_elements(svg(texts(**TWO, **modes)))) == 2


@pytest.mark.parametrize(
    "params,text",
    [
        (dict(text_align_mode="middle"), "unknown variant `middle`, expected one of `Start`, `Middle`, `End`"),
        (dict(text_baseline_mode=3), "invalid type: integer `3`, expected string or map"),
        (dict(text_baseline_mode={"Top": None, "Bottom": None}), "invalid value"),
        (dict(text_size=None), "invalid type: null"),
        (dict(model_matrix=[1.0] * 15), "invalid length 15"),
        (dict(background_fill_color=[300, 0, 0]), "300"),
        (dict(text_vec="abc"), "invalid type"),
    ],
)
def test_unreadable_parameters(params, text):
    assert text in failure(texts(**params))


def test_array_form_and_defaults():
    # Zero texts: an empty group named by the array's one element.
    doc = svg({"layer_type": "TextLayer", "layer_params": ["only_id"]})
    assert text_elements(doc) == []
    assert '<g clip-path="url(#only_id_clip_path)" transform="translate(0,0)"/>' in doc
    assert text_elements(svg(texts())) == []
    defaults = ["x", None, "Data", "Data", 12.0, "Pixels", "Start", "Alphabetic", None, None, None, "Normal",
                "Normal", None, f32(), f32(), [], [], [], None, True]
    assert len(text_elements(svg({"layer_type": "TextLayer", "layer_params": defaults}))) == 0
    assert "invalid length 22, expected fewer elements in array" in failure(
        {"layer_type": "TextLayer", "layer_params": defaults + [True]}
    )


def test_unknown_keys_ignored_and_null_rotation_absent():
    doc = svg(texts(**TWO, txt_size=40, text_rotation=None, text_align_mode={"Middle": None}))
    first = text_elements(doc)[0]
    assert 'font-size="12"' in first
    assert 'transform="rotate(0 0 100)"' in first
    assert 'text-anchor="middle"' in first


# ---- SVG -------------------------------------------------------------------------------------


def test_exact_text_element_and_group():
    layer = texts(
        layer_id="labels",
        text_vec=["x<1"],
        position_x=f32(0),
        position_y=f32(0),
        bounds={"margin_left": 10, "margin_right": 30, "margin_top": 5, "margin_bottom": 35},
    )
    doc = svg(layer)
    assert '<clipPath id="labels_clip_path">\n<rect height="60" width="60" x="0" y="0"/>' in doc
    assert '<g clip-path="url(#labels_clip_path)" transform="translate(10,5)">' in doc
    # Data (0, 0) is the plot area's bottom-left corner: x 0, y the plot height.
    assert text_elements(doc) == [
        '<text dominant-baseline="alphabetic" fill="rgb(0, 0, 0)" font-family="Helvetica,Nimbus Sans,sans-serif" '
        'font-size="12" '
        'font-style="normal" font-weight="normal" opacity="1" text-anchor="start" transform="rotate(0 0 60)" '
        'x="0" y="60">x&lt;1</text>'
    ]


@pytest.mark.parametrize(
    "params,expected",
    [
        # Each embedded family of letters is followed by the URW face the
        # raster draws and the generic family of its kind; faces from the
        # fonts store by sans-serif; names CSS would not read as written are
        # quoted.
        (dict(font_family="Inter", font_weight="Bold", font_style="Italic"),
         ['font-family="Inter,sans-serif"', 'font-weight="bold"', 'font-style="italic"']),
        (dict(font_family="Times", font_style="Oblique"),
         ['font-family="Times,Nimbus Roman,serif"', 'font-style="oblique"']),
        (dict(font_family="Times-Roman"), ['font-family="Times-Roman,Nimbus Roman,serif"']),
        (dict(font_family="Symbol"), ['font-family="Symbol,serif"']),
        (dict(font_family="Courier"), ['font-family="Courier,Nimbus Mono PS,monospace"']),
        (dict(font_family="Noto Sans"), ['font-family="Noto Sans,sans-serif"']),
        (dict(font_family="Font 2"), ['font-family="&apos;Font 2&apos;,sans-serif"']),
        (dict(font_family="Serif"), ['font-family="&apos;Serif&apos;,sans-serif"']),
        (dict(font_family="O'Neil"), [r'font-family="&apos;O\&apos;Neil&apos;,sans-serif"']),
        # No store holds a key with a backslash: the default face, named so.
        (dict(font_family="O\\Neil", font_weight="Bold"),
         ['font-family="Helvetica,Nimbus Sans,sans-serif"', 'font-weight="normal"']),
        (dict(text_baseline_mode="Top", text_align_mode="End"),
         ['dominant-baseline="text-before-edge"', 'text-anchor="end"']),
        (dict(text_baseline_mode="Bottom"), ['dominant-baseline="text-after-edge"']),
        (dict(text_baseline_mode="Middle"), ['dominant-baseline="middle"']),
        (dict(text_rotation=-30.5, text_size=7.25), ['transform="rotate(-30.5 50 50)"', 'font-size="7.25"']),
        (dict(data_unit_mode_x="Pixels", data_unit_mode_y="Normalized", position_x=f32(12.5), position_y=f32(0.25)),
         ['x="12.5"', 'y="75"']),
        (dict(fill_color={"color_mode": "UniformRgb", "color_params": [255, 10, 0]}),
         ['fill="rgb(255, 10, 0)"']),
    ],
)
def test_text_attributes(params, expected):
    # Every family has a face in the fonts store (embedded families never
    # read it): the SVG names the family, its weight and style.
    host.register_store("__fonts__", ScriptedStore(host.READY, data=square_face()))
    try:
        layer = dict(text_vec=["t"], position_x=f32(0.5), position_y=f32(0.5))
        layer.update(params)
        (element,) = text_elements(svg(texts(**layer)))
    finally:
        host.unregister_store("__fonts__")
    for attr in expected:
        assert attr in element


def test_filter_and_background_colours():
    base = dict(
        text_vec=["in", "out", "background"],
        position_x=f32(0, 0.5, 1),
        position_y=f32(0, 0.5, 1),
        fill_color={"color_mode": "UniformRgb", "color_params": [1, 2, 3]},
        filtering_criteria=[
            {"criteria_mode": "Categorical",
             "criteria_params": {"codes": {"dtype": "Uint8", "values": [0, 1, 0]}, "included_codes": [0]}}
        ],
        selection_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {"values": f32(0, 0, 5), "max": 1}}],
    )
    elements = text_elements(svg(texts(**base)))
    assert [re.search(r">(.*)<", e).group(1) for e in elements] == ["in", "background"]
    assert 'fill="rgb(1, 2, 3)"' in elements[0]
    assert 'fill="rgb(200, 200, 200)"' in elements[1]
    given = text_elements(svg(texts(**base, background_fill_color=[9, 8, 7])))[1]
    assert 'fill="rgb(9, 8, 7)"' in given
    disabled = text_elements(svg(texts(**base, enable_background_fill_color=False)))[1]
    assert 'fill="rgb(1, 2, 3)"' in disabled


def test_everything_filtered_out_keeps_the_group():
    doc = svg(
        texts(
            layer_id="g",
            **TWO,
            filtering_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {"values": f32(5, 5), "max": 1}}],
        )
    )
    assert text_elements(doc) == []
    assert '<g clip-path="url(#g_clip_path)" transform="translate(0,0)"/>' in doc


# ---- picking ------------------------------------------------------------------------------


def test_pick_nearest_anchor_lower_index_on_ties():
    layer = texts(layer_id="p", text_vec=["a", "b", "c"], position_x=f32(0.2, 0.6, 0.6), position_y=f32(0.5, 0.5, 0.5))
    # Data (0.4, 0.5) is equally far from a and b.
    assert pick_result(40, 50, layer)["layer_results"] == [{"layer_id": "p", "info": {"index": "0", "text": "a"}}]
    # Far from every text: still the nearest.
    assert pick_result(99, 99, layer)["layer_results"][0]["info"] == {"index": "1", "text": "b"}


def test_pick_skips_filtered_and_answers_nothing_without_data_units():
    base = dict(layer_id="p", text_vec=["a", "b"], position_x=f32(0.5, 0.9), position_y=f32(0.5, 0.9))
    excluded = dict(base, filtering_criteria=[
        {"criteria_mode": "Quantitative", "criteria_params": {"values": f32(5, 0), "max": 1}}])
    assert pick_result(50, 50, texts(**excluded))["layer_results"][0]["info"] == {"index": "1", "text": "b"}
    assert pick_result(50, 50, texts(**dict(base, data_unit_mode_x="Pixels")))["layer_results"] == []
    assert pick_result(50, 50, texts(**dict(base, model_matrix=[0.0] * 16)))["layer_results"] == []
    assert pick_result(50, 50, texts(layer_id="empty"))["layer_results"] == []


# ---- font faces from the fonts store --------------------------------------------------------


def square_face(height=1000) -> bytes:
    """A TrueType face whose "A" is a full em square (or a bar of that height)."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({ord("A"): "A"})
    empty = TTGlyphPen(None).glyph()
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0))
    pen.lineTo((0, height))
    pen.lineTo((1000, height))
    pen.lineTo((1000, 0))
    pen.closePath()
    fb.setupGlyf({".notdef": empty, "A": pen.glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (1000, 0)})
    fb.setupHorizontalHeader(ascent=1000, descent=0)
    fb.setupNameTable({"familyName": "Square", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


class ScriptedStore:
    """A fonts store answering a fixed readiness; reads never finish unless
    bytes are given, and are counted."""

    def __init__(self, status, data=None, missing=False):
        self._status = status
        self.data = data
        self.missing = missing
        self.reads = []

    def status(self, key):
        if isinstance(self._status, Exception):
            raise self._status
        return self._status

    async def get(self, key):
        self.reads.append(key)
        if self.missing:
            return None
        if self.data is None:
            await asyncio.Event().wait()
        return self.data

    async def get_range(self, key, offset, length):
        raise AssertionError("not used")

    async def get_suffix(self, key, length):
        raise AssertionError("not used")


@pytest.fixture
def fonts_store():
    def register(store):
        return host.register_store("__fonts__", store)

    yield register
    host.unregister_store("__fonts__")


def one_text(family, **kw):
    return texts(layer_id="f", text_vec=["A"], position_x=f32(0.5), position_y=f32(0.5), font_family=family, **kw)


def test_not_ready_face_makes_the_layer_incomplete(fonts_store):
    store = fonts_store(ScriptedStore(host.PENDING))
    doc, status = svg_with_status(one_text("Inter", font_weight="Bold", font_style="Italic"))
    assert status == 1
    assert store.reads == []
    assert len(text_elements(doc)) == 1


def test_face_not_ready_is_asked_for_again(fonts_store):
    store = fonts_store(ScriptedStore(host.PENDING, data=square_face()))
    assert svg_with_status(one_text("Later"))[1] == 1
    store._status = host.READY
    assert svg_with_status(one_text("Later"))[1] == 0
    assert store.reads == ["Later/Normal/Normal.ttf"]


def test_unavailable_face_and_read_time_out_fall_back(fonts_store, tmp_path):
    # Unavailable: the directory has no such file.
    fonts_store(host.DirectoryStore(tmp_path))
    assert svg_with_status(one_text("Arial"))[1] == 0
    # Ready but never delivered: the call's time limit passes.  (The readiness
    # answer shares the limit with the read: the limit leaves it its time.)
    store = fonts_store(ScriptedStore(host.READY))
    assert svg_with_status(one_text("Slow"), timeout=500)[1] == 0
    assert store.reads == ["Slow/Normal/Normal.ttf"]
    # A face file that went away between the readiness answer and the read.
    store = fonts_store(ScriptedStore(host.READY, missing=True))
    assert svg_with_status(one_text("Gone"))[1] == 0
    assert store.reads == ["Gone/Normal/Normal.ttf"]


def test_embedded_families_make_no_store_call(fonts_store):
    store = fonts_store(ScriptedStore(RuntimeError("the store was asked")))
    for family in ["Helvetica", "Courier", "Times", "Times-Roman", "Symbol", "ZapfDingbats"]:
        assert svg_with_status(one_text(family, font_weight="Bold", font_style="Oblique"))[1] == 0
    # Another spelling is a custom family: the store is asked.
    assert "the store was asked" in failure(one_text("helvetica"))


@pytest.mark.parametrize(
    "store,text",
    [
        (ScriptedStore(3), "Invalid ZarrPeekResult value from Python"),
        (ScriptedStore(host.READY, data=b"not a font at all"), "load font"),
        (ScriptedStore(ValueError("refused")), "refused"),
    ],
)
def test_failing_fonts_store_fails_the_call(fonts_store, store, text):
    fonts_store(store)
    assert text in failure(one_text("Broken"))


@pytest.mark.parametrize("family", ["..", "", "../../etc"])
def test_fonts_store_keys_stay_inside_the_directory(fonts_store, tmp_path, family):
    # Keys that would leave the fonts directory (an empty family gives an
    # absolute key) are unavailable: the default face is drawn, nothing read.
    (tmp_path / "Normal").mkdir()
    (tmp_path / "Normal" / "Normal.ttf").write_bytes(b"never read")
    fonts_store(host.DirectoryStore(tmp_path / "Normal"))
    doc, status = svg_with_status(one_text(family))
    assert status == 0 and len(text_elements(doc)) == 1


def test_without_a_fonts_store_text_falls_back():
    host.unregister_store("__fonts__")
    doc, status = svg_with_status(one_text("Inter"))
    assert status == 0 and len(text_elements(doc)) == 1


def test_numpy_integers_from_the_host(fonts_store):
    # Readiness answers and byte lists may hold any integer type with __index__.
    face = [np.uint8(b) for b in square_face()]
    store = fonts_store(ScriptedStore(np.int64(host.READY), data=face))
    assert svg_with_status(one_text("Numpy"))[1] == 0
    assert store.reads == ["Numpy/Normal/Normal.ttf"]


def test_face_from_a_fonts_directory_is_drawn(tmp_path):
    (tmp_path / "Square" / "Normal" / "Normal.ttf").parent.mkdir(parents=True)
    (tmp_path / "Square" / "Normal" / "Normal.ttf").write_bytes(square_face())
    host.set_fonts_directory(tmp_path)
    try:
        layer = dict(
            layer_id="sq",
            text_vec=["A"],
            position_x=f32(4),
            position_y=f32(4),
            data_unit_mode_x="Pixels",
            data_unit_mode_y="Pixels",
            text_size=8,
            fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        )
        square, status = raster_with_status(texts(**layer, font_family="Square"), width=40, height=20)
        default, _ = raster_with_status(texts(**layer), width=40, height=20)
    finally:
        host.unregister_store("__fonts__")
    assert status == 0
    # The square glyph: an 8 x 8 pixel block of full red right of the anchor,
    # standing on its baseline (the face's own ascender of 1 em moves it no
    # more than the default face's glyphs): rows 8 to 15 of 20, above y 16.
    full = square[:, :, 3] == 255
    assert full.sum() == 8 * 8
    assert sorted(set(np.nonzero(full)[0])) == list(range(8, 16))
    rows, cols = np.nonzero(square[:, :, 3])
    assert cols.max() - cols.min() + 1 <= 9 and rows.max() - rows.min() + 1 <= 9
    assert (square[full][:, :3] == [255, 0, 0]).all()
    # The default face's "A" is no square.
    assert (default[:, :, 3] == 255).sum() < full.sum()


def test_fonts_directory_registered_again_draws_its_own_face(tmp_path):
    # Another face under the same key: every later drawing, whichever worker
    # and whatever the memo held, is drawn in it.
    layer = texts(layer_id="sq", text_vec=["A"], position_x=f32(4), position_y=f32(4), data_unit_mode_x="Pixels",
                  data_unit_mode_y="Pixels", text_size=8, font_family="Square")
    drawn = {}
    try:
        for height in (1000, 500):
            root = tmp_path / str(height)
            (root / "Square" / "Normal").mkdir(parents=True)
            (root / "Square" / "Normal" / "Normal.ttf").write_bytes(square_face(height))
            host.set_fonts_directory(root)
            drawn[height] = [raster_with_status(layer, width=40, height=20)[0].tobytes() for _ in range(6)]
    finally:
        host.unregister_store("__fonts__")
    assert len(set(drawn[1000])) == 1 and len(set(drawn[500])) == 1
    assert drawn[1000][0] != drawn[500][0]


# ---- GPU drawing ------------------------------------------------------------------------------


def test_glyph_pixels_filter_and_empty_layers():
    layer = dict(
        text_vec=["Hi", "Hi"],
        position_x=f32(2, 22),
        position_y=f32(4, 4),
        data_unit_mode_x="Pixels",
        data_unit_mode_y="Pixels",
        filtering_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {"values": f32(0, 5), "max": 1}}],
    )
    image, status = raster_with_status(texts(**layer), width=40, height=20)
    assert status == 0
    alpha = image[:, :, 3]
    left, right = alpha[:, :20], alpha[:, 20:]
    # The first "Hi" is drawn in black above its baseline (4 px from the
    # bottom); the filtered-out second draws nothing.
    assert (left > 0).sum() > 20
    assert (image[:, :20, :3][left > 0] == 0).all()
    rows = np.nonzero(left.any(axis=1))[0]
    assert rows.max() == 20 - 1 - 4
    assert right.sum() == 0
    # Rotated a quarter turn clockwise about its anchor: the text now runs
    # downwards from the anchor, so every pixel lies at or right of it.
    turned, _ = raster_with_status(texts(**dict(layer, text_rotation=90, position_y=f32(16, 16))), width=40, height=20)
    cols = np.nonzero(turned[:, :, 3].any(axis=0))[0]
    rows = np.nonzero(turned[:, :, 3].any(axis=1))[0]
    assert cols.min() >= 2 - 1 and rows.min() >= 20 - 16 - 1
    # No texts, or only blanks: the target stays empty.
    blank, _ = raster_with_status(texts(text_vec=[" ", ""], position_x=f32(1, 2), position_y=f32(1, 2)),
                                  width=40, height=20)
    assert blank.sum() == 0


def test_per_text_colours_and_background_on_the_gpu():
    layer = dict(
        text_vec=["I", "I", "I"],
        position_x=f32(2, 14, 26),
        position_y=f32(4, 4, 4),
        data_unit_mode_x="Pixels",
        data_unit_mode_y="Pixels",
        text_size=16,
        fill_color={"color_mode": "Categorical",
                    "color_params": {"codes": {"dtype": "Uint8", "values": [0, 1, 2]}, "colormap": "Category10"}},
        selection_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {"values": f32(0, 0, 5), "max": 1}}],
    )
    image, _ = raster_with_status(texts(**layer), width=40, height=24)
    expected = [(31, 119, 180), (255, 127, 14), (200, 200, 200)]
    for x0, colour in zip((2, 14, 26), expected):
        block = image[:, x0:x0 + 12]
        full = block[:, :, 3] == 255
        assert full.sum() >= 10
        assert {tuple(c) for c in block[full][:, :3]} == {colour}


# Every embedded face, in every weight and style, and the default face: the
# family and a character whose glyph stands on the baseline ("H"; the Symbol
# face draws Eta for it, ZapfDingbats a scissors for "$").
EMBEDDED_FACES = [(None, "Normal", "Normal", "H")] + [
    (family, weight, style, "H")
    for family in ("Helvetica", "Times", "Times-Roman", "Courier")
    for weight in ("Normal", "Bold")
    for style in ("Normal", "Italic", "Oblique")
] + [("Symbol", "Normal", "Normal", "H"), ("ZapfDingbats", "Normal", "Normal", "$")]


def face_layers(column, height, baseline_from_bottom, size=28, **kw):
    """One text layer per embedded face, each in a column of its own."""
    layers = []
    for i, (family, weight, style, char) in enumerate(EMBEDDED_FACES):
        face = {"font_family": family} if family else {}
        layers.append(texts(layer_id=f"face{i}", text_vec=[char], position_x=f32(i * column + 4),
                            position_y=f32(baseline_from_bottom), text_size=size, font_weight=weight,
                            font_style=style, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **face, **kw))
    return layers


def lowest_inked_rows(alpha, column):
    """Per column of the plot, the lowest row at least half covered."""
    rows = []
    for i in range(len(EMBEDDED_FACES)):
        inked = np.nonzero((alpha[:, i * column:(i + 1) * column] >= 128).any(axis=1))[0]
        rows.append(int(inked.max()) if inked.size else None)
    return rows


def test_every_face_stands_on_the_baseline_the_svg_gives(tmp_path):
    # Text at 28 px on a baseline 40 px from the top: the bottom of every
    # face's glyph lies on row 39, the row just above the SVG's y, as a
    # viewer draws it.  Before, Courier's stood 5 px above it and Helvetica
    # Oblique's 4 px below.
    column, width, height = 32, 32 * len(EMBEDDED_FACES), 56
    layers = face_layers(column, height, baseline_from_bottom=16)
    doc = svg(*layers, width=width, height=height)
    ys = [float(re.search(r' y="([^"]+)"', e).group(1)) for e in text_elements(doc)]
    assert ys == [40.0] * len(EMBEDDED_FACES)
    image = raster(*layers, width=width, height=height)
    assert lowest_inked_rows(image[:, :, 3], column) == [39] * len(EMBEDDED_FACES)
    # The SVG drawn by librsvg (which finds the URW faces by the names the
    # SVG gives) puts the letters on the same row; the symbols it draws from
    # faces of its own, whose scissors need not stand on the baseline.
    if shutil.which("rsvg-convert"):
        (tmp_path / "faces.svg").write_text(doc)
        subprocess.run(["rsvg-convert", "-o", str(tmp_path / "faces.png"), str(tmp_path / "faces.svg")], check=True)
        from PIL import Image

        with Image.open(tmp_path / "faces.png") as png:
            theirs = np.asarray(png.convert("RGBA"))
        letters = [i for i, face in enumerate(EMBEDDED_FACES) if face[0] != "ZapfDingbats"]
        rows = lowest_inked_rows(theirs[:, :, 3], column)
        assert [rows[i] for i in letters] == [39] * len(letters)


# ---- the SVG names what the raster draws -------------------------------------------------

HELVETICA = ['font-family="Helvetica,Nimbus Sans,sans-serif"', 'font-style="normal"', 'font-weight="normal"']


def face_of(element):
    """The font attributes and the text of an SVG text element."""
    attrs = re.findall(r'font-(?:family|style|weight)="[^"]*"', element)
    return attrs, re.search(r">([^<]*)</text>", element).group(1)


@pytest.mark.parametrize("store, params, named, status", [
    # Without a family, or with one whose face cannot be had, the raster draws
    # the default face upright of normal weight: so does the SVG.
    (None, dict(font_weight="Bold", font_style="Italic"), HELVETICA, 0),
    (None, dict(font_family="Arial", font_weight="Bold", font_style="Italic"), HELVETICA, 0),
    # Embedded families match only as written; CSS would take this for Courier.
    (None, dict(font_family="courier"), HELVETICA, 0),
    ("unavailable", dict(font_family="Inter", font_style="Oblique"), HELVETICA, 0),
    ("pending", dict(font_family="Inter", font_weight="Bold"), HELVETICA, 1),
    ("ready", dict(font_family="Inter", font_weight="Bold"),
     ['font-family="Inter,sans-serif"', 'font-style="normal"', 'font-weight="bold"'], 0),
    (None, dict(font_family="Courier", font_style="Italic"),
     ['font-family="Courier,Nimbus Mono PS,monospace"', 'font-style="italic"', 'font-weight="normal"'], 0),
])
def test_the_svg_names_the_face_the_raster_draws(fonts_store, store, params, named, status):
    if store:
        fonts_store({"unavailable": ScriptedStore(host.UNAVAILABLE), "pending": ScriptedStore(host.PENDING),
                     "ready": ScriptedStore(host.READY, data=square_face())}[store])
    layer = texts(layer_id="f", text_vec=["Ab"], position_x=f32(0.5), position_y=f32(0.5), **params)
    # Twice: the second call takes the glyphs from the memo.
    for _ in range(2):
        doc, got = svg_with_status(layer, cache_enabled=True)
        assert got == status
        assert face_of(text_elements(doc)[0]) == (named, "Ab")


@pytest.mark.parametrize("family, text, shown", [
    # The symbol faces draw symbols for letters (their PostScript encodings):
    # the SVG writes what those glyphs show, whatever weight and style say.
    ("Symbol", "abc ABC", "αβχ ΑΒΧ"),
    ("Symbol", "x=1+2", "ξ=1+2"),
    ("ZapfDingbats", "!\"4n", "✁✂✔■"),
    # A character the face lacks is drawn as its blank glyph, a space wide.
    ("Symbol", "α€", "\u00a0\u00a0"),
])
def test_symbol_faces_write_the_characters_their_glyphs_show(family, text, shown):
    layer = texts(layer_id="f", text_vec=[text], position_x=f32(0.5), position_y=f32(0.5), font_family=family,
                  font_weight="Bold", font_style="Italic")
    attrs, written = face_of(text_elements(svg(layer))[0])
    assert written == shown
    assert attrs[1:] == ['font-style="normal"', 'font-weight="normal"']
    # The pick answers the text as given.
    assert pick_result(50, 50, layer)["layer_results"][0]["info"]["text"] == text


def test_a_family_drawn_in_the_default_face_draws_the_same_pixels_as_no_family():
    # The raster's side of the agreement above, on a few pixels: the faces the
    # SVG names Helvetica are the default face, and Courier is not.
    def pixels(**params):
        layer = texts(layer_id="f", text_vec=["Ab"], position_x=f32(2), position_y=f32(4), data_unit_mode_x="Pixels",
                      data_unit_mode_y="Pixels", text_size=10, **params)
        return raster(layer, width=24, height=14).tobytes()

    plain = pixels()
    assert pixels(font_family="courier") == plain
    assert pixels(font_family="Arial", font_weight="Bold", font_style="Italic") == plain
    assert pixels(font_family="Courier") != plain


# ---- placement through the camera ------------------------------------------------------------

# The text used to place: "x" at its middle, drawn over its anchor.
PLACED = dict(text_vec=["x", "x", "x"], text_align_mode="Middle", text_baseline_mode="Middle")
PLACED_AT = [(0.2, 0.3), (0.5, 0.8), (0.8, 0.55)]  # fractions across the view


def ink_centre(image, near=None, reach=8):
    """The coverage-weighted centre of the ink (pixels from the left and from
    the bottom), over the whole image or within `reach` of `near`."""
    alpha = image[:, :, 3].astype(float)
    rows, cols = np.indices(alpha.shape)
    x, y = cols + 0.5, alpha.shape[0] - rows - 0.5
    if near is not None:
        alpha = alpha * ((np.abs(x - near[0]) < reach) & (np.abs(y - near[1]) < reach))
    assert alpha.sum() > 0
    return (alpha * x).sum() / alpha.sum(), (alpha * y).sum() / alpha.sum()


@pytest.fixture(scope="module")
def ink_offset():
    """Where the ink of one placed text lies from its anchor, drawn at the
    centre pixel of an ordinary view."""
    layer = texts(text_vec=["x"], position_x=f32(0.5), position_y=f32(0.5), text_align_mode="Middle",
                  text_baseline_mode="Middle")
    cx, cy = ink_centre(raster(layer, width=SIZE, height=SIZE, aspect_ratio_mode="Ignore"))
    return cx - SIZE / 2, cy - SIZE / 2


@pytest.mark.parametrize("offset, width", list(CASES.values()), ids=list(CASES))
def test_texts_are_placed_as_the_camera_places_their_anchors(offset, width, ink_offset):
    view = View(offset, width)
    xs = [view.data(fx) for fx, _ in PLACED_AT]
    ys = [view.data(fy) for _, fy in PLACED_AT]
    layer = texts(layer_id="t", position_x=f32(*xs), position_y=f32(*ys), **PLACED)
    kw = dict(width=SIZE, height=SIZE, camera_view=camera_of(offset, width), aspect_ratio_mode="Ignore")
    # Each anchor in pixels from the left and from the bottom, exactly.
    anchors = [(view.px(x), view.px(y)) for x, y in zip(xs, ys)]
    inside = [k for k, (ax, ay) in enumerate(anchors) if all(8 <= a <= SIZE - 8 for a in (ax, ay))]

    # The SVG writes every anchor near the view where the map puts it (an
    # anchor beyond two views only has to lie beyond them on its side), and
    # leaves out the texts far beyond the margin around the view (32 views
    # on every side): viewers would draw them wrapped into the view.
    near = [(ax, ay) for ax, ay in anchors if all(abs(float(a) - SIZE / 2) < 30 * SIZE for a in (ax, ay))]
    far = [(ax, ay) for ax, ay in anchors if any(abs(float(a) - SIZE / 2) > 40 * SIZE for a in (ax, ay))]
    assert len(near) + len(far) == len(anchors)
    elements = text_elements(svg(layer, **kw))
    assert len(elements) == len(near)
    for element, (ax, ay) in zip(elements, near):
        got = (float(re.search(r'\bx="([^"]+)"', element).group(1)),
               SIZE - float(re.search(r'\by="([^"]+)"', element).group(1)))
        for g, want in zip(got, (float(ax), float(ay))):
            if abs(want - SIZE / 2) > 2 * SIZE:
                assert (g - SIZE / 2) * (want - SIZE / 2) > 0 and abs(g - SIZE / 2) > 2 * SIZE
            else:
                assert g == pytest.approx(want, abs=1e-3 + 1e-6 * abs(want))

    # The raster draws each text inside the view around its anchor, and
    # nothing when every anchor lies far beyond it.
    image = raster(layer, **kw)
    if not inside:
        assert all(abs(float(a) - SIZE / 2) > 2 * SIZE for a in anchors[0])
        assert image[:, :, 3].sum() == 0
    for k in inside:
        ax, ay = float(anchors[k][0]), float(anchors[k][1])
        want = (ax + ink_offset[0], ay + ink_offset[1])
        assert ink_centre(image, want) == pytest.approx(want, abs=1)
        # A pick at the anchor answers this text (or one drawn at the same
        # place: texts whose f32 values coincide).
        answers = dict(pick(ax, ay, layer, **kw))
        assert anchors[int(answers["t"]["index"])] == anchors[k]


def test_a_layer_drawn_relative_to_a_narrow_view_is_drawn_again_where_another_view_puts_it(ink_offset):
    # The prepared glyphs are kept across calls; the second call, under an
    # ordinary view, draws them from the given anchors.
    layer = texts(layer_id="again", text_vec=["x"], position_x=f32(0.25), position_y=f32(0.25), **{
        k: v for k, v in PLACED.items() if k != "text_vec"})
    view = View(0.25, 1e-12)
    narrow = dict(width=SIZE, height=SIZE, camera_view=camera_of(0.25, 1e-12), aspect_ratio_mode="Ignore")
    ordinary = dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore")
    for kw, anchor in [(narrow, float(view.px(0.25))), (ordinary, SIZE / 4)]:
        want = (anchor + ink_offset[0], anchor + ink_offset[1])
        assert ink_centre(raster(layer, **kw)) == pytest.approx(want, abs=1)
