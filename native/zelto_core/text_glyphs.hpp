// Glyphs of the text layer: font faces (the embedded ones and faces read from
// a store), the per-thread face cache, and the glyph atlas with the per-glyph
// instances that the text shader draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/params_encodings.hpp"

namespace zelto {

// How a text sits on its anchor horizontally.
enum class TextAlignMode : std::uint8_t { Start = 0, Middle = 1, End = 2 };
// Which line of a text passes through its anchor.
enum class TextBaselineMode : std::uint8_t { Top = 0, Middle = 1, Bottom = 2, Alphabetic = 3 };

constexpr auto json_enum(json::tag<TextAlignMode>) {
    return json::enumeration<TextAlignMode>(
        "TextAlignMode",
        {{"Start", TextAlignMode::Start}, {"Middle", TextAlignMode::Middle}, {"End", TextAlignMode::End}});
}

constexpr auto json_enum(json::tag<TextBaselineMode>) {
    return json::enumeration<TextBaselineMode>("TextBaselineMode", {{"Top", TextBaselineMode::Top},
                                                                    {"Middle", TextBaselineMode::Middle},
                                                                    {"Bottom", TextBaselineMode::Bottom},
                                                                    {"Alphabetic", TextBaselineMode::Alphabetic}});
}

std::string_view text_align_mode_name(TextAlignMode m);
std::string_view text_baseline_mode_name(TextBaselineMode m);

// Floats per glyph instance: anchor (2), glyph offset and size in text pixels
// (4), atlas rectangle u0 v0 u1 v1 (4), text index (1).
inline constexpr std::size_t kGlyphInstanceFloats = 11;

// What the text layer's preparation builds: one coverage atlas (one byte per
// texel, row 0 first) and the glyph instances, 11 floats each, texts in list
// order and glyphs in text order.  Empty (0 x 0) when nothing is drawn.
struct CachedInternalTextLayerData {
    std::vector<std::uint8_t> atlas;
    std::vector<float> instances;
    std::uint32_t atlas_width = 0;
    std::uint32_t atlas_height = 0;
    // Drawn in the default face (built under its font key): the layer had no
    // family, or its family's face could not be had.
    bool default_face = false;

    std::size_t glyph_count() const { return instances.size() / kGlyphInstanceFloats; }
};

// Bytes a prepared record holds (for the memo's byte budget).
std::size_t memo_size(const CachedInternalTextLayerData& d);

namespace fonts {

// The store custom faces are read from.
inline constexpr std::string_view kStoreName = "__fonts__";
// The font key of the default face.
inline constexpr std::string_view kDefaultFontKey = "_default";

std::string_view weight_word(FontWeight w);
std::string_view style_word(FontStyle s);

// "{family}/{style word}/{weight word}".
std::string font_key(std::string_view family, FontWeight weight, FontStyle style);
// The font key followed by ".ttf": the key of the face file in the store.
std::string store_key(std::string_view family, FontWeight weight, FontStyle style);

// The embedded face that a family name selects (compared byte for byte), or
// nothing when the family is not one of the embedded ones.
std::optional<std::span<const std::uint8_t>> embedded_face(std::string_view family, FontWeight weight,
                                                           FontStyle style);

// The CSS font-family list that names `family` in SVG: the family, quoted
// when CSS would not read it as written, then for Helvetica, Times and
// Courier the URW face the raster draws, then the generic family of its kind
// ("Times,Nimbus Roman,serif", "Courier,Nimbus Mono PS,monospace",
// "Helvetica,Nimbus Sans,sans-serif", "Symbol,serif"), so that a viewer with
// either face draws the raster's and one without draws one of the same kind.
// Faces from the fonts store, of unknown kind, are followed by sans-serif,
// the default face's kind.
std::string css_font_family(std::string_view family);

// For a family whose face draws symbols in place of letters (Symbol,
// ZapfDingbats): the text as a viewer of the SVG must read it to see what the
// raster draws, each character the face maps written as the character of the
// glyph drawn for it ("a" -> "α"), each character the face lacks as a no-break
// space (the face's blank glyph, as wide as a space), control characters
// unchanged.  Absent for every other family, whose faces draw the characters
// themselves.
std::optional<std::string> symbol_face_text(std::string_view family, std::string_view text);

// Nimbus Sans Regular, used without a family and when a face cannot be had.
std::span<const std::uint8_t> default_face();

// Units per em, horizontal line metrics and x-height (0 when the face gives
// none) of a face file, in font units (parsed afresh, not cached); throws
// zelto::Error "load font: ..." when it cannot be parsed.
struct FaceMetrics {
    std::uint32_t units_per_em = 0;
    std::int32_t ascender = 0;
    std::int32_t descender = 0;
    std::int32_t line_gap = 0;
    std::int32_t x_height = 0;
};
FaceMetrics face_metrics(std::span<const std::uint8_t> font_bytes);

// Number of faces in the calling thread's face cache.
std::size_t face_cache_size();

}  // namespace fonts

// Lays the texts out in the face (taken from the calling thread's face cache
// under `font_key`, else parsed from `font_bytes` and cached), rasterises every
// glyph at twice `text_size` into one atlas and builds one instance per glyph
// with a bitmap.  The position columns hold at least as many elements as
// there are texts.  Throws zelto::Error "load font: ..." for bytes that are no
// usable face, and for glyphs or atlases too large to hold.
CachedInternalTextLayerData build_internal_text_layer_data(std::span<const std::uint8_t> font_bytes,
                                                           const std::string& font_key,
                                                           const std::vector<std::string>& texts,
                                                           const NumericData& position_x,
                                                           const NumericData& position_y, float text_size,
                                                           TextAlignMode align, TextBaselineMode baseline);

}  // namespace zelto
