"""Builds the font faces embedded in the module and writes them into a C++
source.

The faces come from Debian's fonts-urw-base35 package (OpenType files with
PostScript outlines).  Each is converted to a TrueType file (quadratic
outlines, sfnt version 0x00010000) at 2048 units per em (Standard Symbols PS
keeps 1000), and the default face (Nimbus Sans Regular) gets the line metrics
the text layout relies on: ascender 1602, descender -446, line gap 307.

Usage: make_embedded_faces.py SOURCE_DIR OUT_CPP
"""

from __future__ import annotations

import io
import os
import sys

from fontTools import agl
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.scaleUpem import scale_upem

# (name in the module, source file, units per em)
FACES = [
    ("NimbusSans-Regular", "NimbusSans-Regular.otf", 2048),
    ("NimbusSans-Oblique", "NimbusSans-Italic.otf", 2048),
    ("NimbusSans-Bold", "NimbusSans-Bold.otf", 2048),
    ("NimbusSans-BoldOblique", "NimbusSans-BoldItalic.otf", 2048),
    ("NimbusMonoPS-Regular", "NimbusMonoPS-Regular.otf", 2048),
    ("NimbusMonoPS-Italic", "NimbusMonoPS-Italic.otf", 2048),
    ("NimbusMonoPS-Bold", "NimbusMonoPS-Bold.otf", 2048),
    ("NimbusMonoPS-BoldItalic", "NimbusMonoPS-BoldItalic.otf", 2048),
    ("NimbusRoman-Regular", "NimbusRoman-Regular.otf", 2048),
    ("NimbusRoman-Italic", "NimbusRoman-Italic.otf", 2048),
    ("NimbusRoman-Bold", "NimbusRoman-Bold.otf", 2048),
    ("NimbusRoman-BoldItalic", "NimbusRoman-BoldItalic.otf", 2048),
    ("StandardSymbolsPS", "StandardSymbolsPS.otf", 1000),
    ("D050000L", "D050000L.otf", 2048),
]

# Faces whose cmap gives letters and digits the glyphs of symbols (the
# PostScript Symbol and ZapfDingbats encodings at the code points of Latin-1):
# for each, whether its glyph names are the ZapfDingbats ones ("a1", ...).
SYMBOL_FACES = {"StandardSymbolsPS": False, "D050000L": True}

DEFAULT_FACE = "NimbusSans-Regular"
DEFAULT_METRICS = (1602, -446, 307)  # ascender, descender, line gap

# Tables the engine never reads.
DROPPED_TABLES = ("GPOS", "GSUB", "PCLT", "DSIG", "VORG")


def to_quadratic(font: TTFont) -> None:
    """Replaces the PostScript outlines by TrueType ones."""
    order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, max_err=1.0, reverse_direction=True))
        glyphs[name] = pen.glyph()
    font["loca"] = newTable("loca")
    glyf = font["glyf"] = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = glyphs
    del font["CFF "]
    glyf.compile(font)
    hmtx = font["hmtx"]
    for name, glyph in glyphs.items():
        advance, _ = hmtx.metrics[name]
        hmtx.metrics[name] = (advance, getattr(glyph, "xMin", 0) if glyph.numberOfContours else 0)
    maxp = font["maxp"] = newTable("maxp")
    maxp.tableVersion = 0x00010000
    maxp.maxZones = 1
    maxp.maxTwilightPoints = 0
    maxp.maxStorage = 0
    maxp.maxFunctionDefs = 0
    maxp.maxInstructionDefs = 0
    maxp.maxStackElements = 0
    maxp.maxSizeOfInstructions = 0
    maxp.maxComponentElements = 0
    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = order
    font.sfntVersion = "\x00\x01\x00\x00"


def build_face(path: str, upem: int, default: bool) -> bytes:
    # Timestamps stay those of the source, so the build is reproducible.
    font = TTFont(path, recalcTimestamp=False)
    for tag in DROPPED_TABLES:
        if tag in font:
            del font[tag]
    to_quadratic(font)
    if font["head"].unitsPerEm != upem:
        scale_upem(font, upem)
    if default:
        asc, desc, gap = DEFAULT_METRICS
        hhea = font["hhea"]
        hhea.ascent, hhea.descent, hhea.lineGap = asc, desc, gap
        os2 = font["OS/2"]
        os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = asc, desc, gap
    out = io.BytesIO()
    font.save(out, reorderTables=True)
    return out.getvalue()


def symbol_pairs(data: bytes, zapf_dingbats: bool) -> list[tuple[int, int]]:
    """(character, character of the glyph drawn for it) for every character
    the face's cmap maps, by character: the glyph's name read as Unicode."""
    font = TTFont(io.BytesIO(data))
    pairs = []
    for code, glyph in sorted(font.getBestCmap().items()):
        meaning = agl.toUnicode(glyph, isZapfDingbats=zapf_dingbats)
        if len(meaning) != 1:
            raise SystemExit(f"glyph {glyph} of the symbol face names no single character")
        pairs.append((code, ord(meaning)))
    return pairs


def c_string(data: bytes) -> str:
    """The bytes as C++ string literals, 64 bytes per line."""
    lines = []
    for i in range(0, len(data), 64):
        chunk = data[i:i + 64]
        lines.append('"' + "".join(f"\\{b:03o}" for b in chunk) + '"')
    return "\n".join(lines) if lines else '""'


def main() -> int:
    src, out = sys.argv[1], sys.argv[2]
    parts = [
        "// Generated by cmake/make_embedded_faces.py from Debian's fonts-urw-base35",
        "// faces; see python/zelto_derad/FONTS-LICENSE.txt.  Do not edit.",
        "#include <cstddef>",
        "#include <cstdint>",
        '#include "zelto_core/embedded_faces.hpp"',
        "namespace zelto::embedded_faces {",
        "namespace {",
    ]
    entries = []
    for i, (name, file_name, upem) in enumerate(FACES):
        data = build_face(os.path.join(src, file_name), upem, name == DEFAULT_FACE)
        parts.append(f"const char face_{i}[] =\n{c_string(data)};")
        symbols = "nullptr, 0u"
        if name in SYMBOL_FACES:
            pairs = symbol_pairs(data, SYMBOL_FACES[name])
            rows = [", ".join(f"{{0x{a:X}, 0x{b:X}}}" for a, b in pairs[k:k + 6]) for k in range(0, len(pairs), 6)]
            parts.append(f"const SymbolPair symbols_{i}[] = {{\n    " + ",\n    ".join(rows) + "};")
            symbols = f"symbols_{i}, {len(pairs)}u"
        entries.append(f'    {{"{name}", reinterpret_cast<const std::uint8_t*>(face_{i}), {len(data)}u, {symbols}}},')
    parts.append("}  // namespace")
    parts.append("const Face kFaces[] = {")
    parts.extend(entries)
    parts.append("};")
    parts.append(f"const std::size_t kFaceCount = {len(FACES)};")
    parts.append("}  // namespace zelto::embedded_faces")
    text = "\n".join(parts) + "\n"
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
