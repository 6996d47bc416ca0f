#include "zelto_core/text_glyphs.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_TRUETYPE_TABLES_H

#include "zelto_core/cache.hpp"
#include "zelto_core/embedded_faces.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto {

// ---- embedded faces ----------------------------------------------------------

namespace embedded_faces {

std::span<const std::uint8_t> face(std::string_view name) {
    for (std::size_t i = 0; i < kFaceCount; ++i)
        if (name == kFaces[i].name) return {kFaces[i].data, kFaces[i].size};
    return {};
}

std::span<const SymbolPair> symbols(std::string_view name) {
    for (std::size_t i = 0; i < kFaceCount; ++i)
        if (name == kFaces[i].name && kFaces[i].symbols) return {kFaces[i].symbols, kFaces[i].symbol_count};
    return {};
}

}  // namespace embedded_faces

std::string_view text_align_mode_name(TextAlignMode m) {
    switch (m) {
        case TextAlignMode::Start: return "Start";
        case TextAlignMode::Middle: return "Middle";
        case TextAlignMode::End: return "End";
    }
    return "Start";
}

std::string_view text_baseline_mode_name(TextBaselineMode m) {
    switch (m) {
        case TextBaselineMode::Top: return "Top";
        case TextBaselineMode::Middle: return "Middle";
        case TextBaselineMode::Bottom: return "Bottom";
        case TextBaselineMode::Alphabetic: return "Alphabetic";
    }
    return "Alphabetic";
}

std::size_t memo_size(const CachedInternalTextLayerData& d) {
    return sizeof(d) + d.atlas.size() + d.instances.size() * sizeof(float);
}

namespace {

// FreeType's own descriptions of its error codes.
struct FtErrorText {
    int code;
    const char* text;
};
#undef FTERRORS_H_
#define FT_ERROR_START_LIST constexpr FtErrorText kFtErrors[] = {
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_END_LIST {0, nullptr}};
#include FT_ERRORS_H

std::string ft_error_text(FT_Error err) {
    for (const FtErrorText* e = kFtErrors; e->text; ++e)
        if (e->code == err) return e->text;
    return "FreeType error " + std::to_string(err);
}

// One parsed face; the bytes it was parsed from stay with it.
struct FaceEntry {
    std::vector<std::uint8_t> bytes;
    FT_Face face = nullptr;
    ~FaceEntry() {
        if (face) FT_Done_Face(face);
    }
};

// The calling thread's FreeType library and its faces by font key.
class FaceCache {
public:
    FaceCache() = default;
    FaceCache(const FaceCache&) = delete;
    FaceCache& operator=(const FaceCache&) = delete;
    ~FaceCache() {
        faces_.clear();
        if (library_) FT_Done_FreeType(library_);
    }

    FT_Library library() {
        if (!library_) {
            FT_Error err = FT_Init_FreeType(&library_);
            if (err) {
                library_ = nullptr;
                throw Error("load font: " + ft_error_text(err));
            }
        }
        return library_;
    }

    // The face kept under the key when it was parsed from bytes of that digest.
    std::shared_ptr<const FaceEntry> find(const std::string& key, const std::string& digest) const {
        auto it = faces_.find(key);
        return it == faces_.end() || it->second.first != digest ? nullptr : it->second.second;
    }
    void insert(const std::string& key, std::string digest, std::shared_ptr<const FaceEntry> entry) {
        faces_[key] = {std::move(digest), std::move(entry)};
    }
    std::size_t size() const { return faces_.size(); }

private:
    FT_Library library_ = nullptr;
    std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<const FaceEntry>>> faces_;
};

[[gnu::noinline]] FaceCache& thread_face_cache() {
    thread_local FaceCache cache;
    return cache;
}

// Parses a face from store or embedded bytes.  Only sfnt files (TrueType,
// OpenType, collections) are accepted: the bytes may come from anywhere.
std::shared_ptr<FaceEntry> parse_face(FT_Library library, std::span<const std::uint8_t> bytes) {
    auto entry = std::make_shared<FaceEntry>();
    entry->bytes.assign(bytes.begin(), bytes.end());
    const auto& b = entry->bytes;
    auto sig = [&](const char (&s)[5]) { return b.size() >= 4 && std::memcmp(b.data(), s, 4) == 0; };
    if (!(sig("\x00\x01\x00\x00") || sig("OTTO") || sig("true") || sig("ttcf")))
        throw Error("load font: the face data must start with one of the TrueType or OpenType signatures");
    if (b.size() > static_cast<std::size_t>(std::numeric_limits<FT_Long>::max()))
        throw Error("load font: the face data is too large");
    FT_Face face = nullptr;
    FT_Error err = FT_New_Memory_Face(library, b.data(), static_cast<FT_Long>(b.size()), 0, &face);
    if (err) throw Error("load font: " + ft_error_text(err));
    entry->face = face;
    if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0)
        throw Error("load font: the face has no scalable outlines");
    return entry;
}

// A face is served for its key only to the same bytes: a fonts store
// registered again may hold another face under the key.
std::shared_ptr<const FaceEntry> cached_face(const std::string& key, std::span<const std::uint8_t> bytes) {
    std::string digest = cache::digest(bytes.data(), bytes.size());
    FaceCache& faces = thread_face_cache();
    if (auto hit = faces.find(key, digest)) return hit;
    std::shared_ptr<const FaceEntry> entry = parse_face(faces.library(), bytes);
    faces.insert(key, std::move(digest), entry);
    return entry;
}

// ---- text decoding -----------------------------------------------------------

// The Unicode scalar values of a UTF-8 text; invalid bytes read as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// ---- glyph rasterising ---------------------------------------------------------

// The largest glyph bitmap side and atlas size a build accepts: far beyond any
// label, small enough never to exhaust memory.
constexpr std::uint64_t kMaxGlyphSide = 16384;
constexpr std::uint64_t kMaxAtlasTexels = std::uint64_t{1} << 27;
// Rows of the atlas are at most this wide (a wider cell sits alone in its row).
constexpr std::uint64_t kAtlasRowWidth = 8192;

std::uint32_t saturating_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// One glyph at the raster size: its outline bounds (raster pixels, y up,
// unrounded), bitmap size, exact advance and coverage (top row first).
struct GlyphRaster {
    float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    std::uint32_t width = 0, height = 0;
    float advance = 0;
    std::vector<std::uint8_t> coverage;
};

// Measures glyphs first (metrics only) and renders their coverage once the
// atlas they go into is known to fit.
class Rasteriser {
public:
    Rasteriser(FT_Library library, FT_Face face, float px)
        : library_(library), face_(face), scale_(px / static_cast<float>(face->units_per_EM)),
          usable_(std::isfinite(px) && px > 0.0f && std::isfinite(scale_)) {}

    // The metrics of a character's glyph; the same record for every
    // occurrence (node addresses of the map are stable).
    const GlyphRaster& measure(char32_t c) {
        auto it = by_char_.find(c);
        if (it != by_char_.end()) return it->second.raster;
        Entry e;
        if (usable_ && !is_control(c)) {
            e.index = FT_Get_Char_Index(face_, static_cast<FT_ULong>(c));
            e.raster = metrics(e.index);
        }
        return by_char_.emplace(c, std::move(e)).first->second.raster;
    }

    // Renders the coverage of every measured glyph with a bitmap.
    void render_all() {
        for (auto& [c, e] : by_char_)
            if (e.raster.width > 0 && e.raster.height > 0) render(e.index, e.raster);
    }

private:
    struct Entry {
        FT_UInt index = 0;
        GlyphRaster raster;
    };

    // The unscaled outline of a glyph in the face's glyph slot; false when
    // the glyph has none.
    bool load(FT_UInt index) {
        if (FT_Load_Glyph(face_, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return false;
        return true;
    }

    GlyphRaster metrics(FT_UInt index) {
        GlyphRaster g;
        if (!load(index)) return g;
        FT_GlyphSlot slot = face_->glyph;
        g.advance = static_cast<float>(slot->metrics.horiAdvance) * scale_;
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points <= 0) return g;
        FT_BBox box;
        if (FT_Outline_Get_BBox(&slot->outline, &box)) return g;
        g.xmin = static_cast<float>(box.xMin) * scale_;
        g.ymin = static_cast<float>(box.yMin) * scale_;
        g.xmax = static_cast<float>(box.xMax) * scale_;
        g.ymax = static_cast<float>(box.yMax) * scale_;
        const float w = std::ceil(g.xmax) - std::floor(g.xmin);
        const float h = std::ceil(g.ymax) - std::floor(g.ymin);
        if (!(w >= 1.0f) || !(h >= 1.0f)) return g;
        if (w > static_cast<float>(kMaxGlyphSide) || h > static_cast<float>(kMaxGlyphSide))
            throw Error("text glyph of " + std::to_string(saturating_u32(w)) + "x" + std::to_string(saturating_u32(h)) +
                        " pixels is too large to rasterise (the largest side is " + std::to_string(kMaxGlyphSide) +
                        ")");
        g.width = static_cast<std::uint32_t>(w);
        g.height = static_cast<std::uint32_t>(h);
        return g;
    }

    void render(FT_UInt index, GlyphRaster& g) {
        g.coverage.assign(static_cast<std::size_t>(g.width) * g.height, 0);
        if (!load(index)) return;
        FT_GlyphSlot slot = face_->glyph;
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points <= 0) return;
        const double left = std::floor(g.xmin);
        const double bottom = std::floor(g.ymin);

        // The outline scaled to raster pixels (26.6) with the bitmap's
        // bottom-left corner at the origin.  Control points may lie far
        // outside the bitmap; they are kept within a range the rasteriser
        // handles.
        FT_Outline out;
        if (FT_Outline_New(library_, static_cast<FT_UInt>(slot->outline.n_points), slot->outline.n_contours, &out))
            return;
        if (FT_Outline_Copy(&slot->outline, &out) == 0) {
            const double s = static_cast<double>(scale_) * 64.0;
            auto to_26_6 = [](double v) { return static_cast<FT_Pos>(std::lround(std::clamp(v, -1.0e9, 1.0e9))); };
            for (int i = 0; i < out.n_points; ++i) {
                out.points[i].x = to_26_6(static_cast<double>(slot->outline.points[i].x) * s - left * 64.0);
                out.points[i].y = to_26_6(static_cast<double>(slot->outline.points[i].y) * s - bottom * 64.0);
            }
            FT_Bitmap bitmap{};
            bitmap.rows = g.height;
            bitmap.width = g.width;
            bitmap.pitch = static_cast<int>(g.width);
            bitmap.buffer = g.coverage.data();
            bitmap.num_grays = 256;
            bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
            if (FT_Outline_Get_Bitmap(library_, &out, &bitmap)) std::fill(g.coverage.begin(), g.coverage.end(), 0);
        }
        FT_Outline_Done(library_, &out);
    }

    FT_Library library_;
    FT_Face face_;
    float scale_;
    bool usable_;
    std::unordered_map<char32_t, Entry> by_char_;
};

// Where the default face's baseline sits above the anchor, less half its
// ascent at the raster size, in text pixels: the quad of a glyph whose outline
// starts at y = 0 begins there.  The fractions are of the default face, whose
// ascender (rounded up to whole raster pixels) they complete: Alphabetic puts
// its baseline on the anchor, Top its ascender, Middle half its x-height and
// Bottom its descender.
float baseline_offset(TextBaselineMode m, float text_size) {
    switch (m) {
        case TextBaselineMode::Top: return 0.013f * text_size;
        case TextBaselineMode::Middle: return 0.525f * text_size;
        case TextBaselineMode::Bottom: return 1.0f * text_size;
        case TextBaselineMode::Alphabetic: return 0.785f * text_size;
    }
    return 0.0f;
}

// A face's metrics as FreeType reads them: the ascender and descender it
// gives its text lines (as a browser reads them), and its x-height (OS/2's,
// else the top of its "x", else 0).
fonts::FaceMetrics read_face_metrics(FT_Face face) {
    fonts::FaceMetrics m;
    m.units_per_em = face->units_per_EM;
    m.ascender = face->ascender;
    m.descender = face->descender;
    m.line_gap = face->height - (face->ascender - face->descender);
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 && os2->version >= 2 && os2->sxHeight > 0) {
        m.x_height = os2->sxHeight;
    } else if (const FT_UInt x = FT_Get_Char_Index(face, 'x');
               x != 0 && FT_Load_Glyph(face, x, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
               face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
        FT_BBox box;  // unscaled: font units
        if (FT_Outline_Get_BBox(&face->glyph->outline, &box) == 0 && box.yMax > 0)
            m.x_height = static_cast<std::int32_t>(std::min<FT_Pos>(box.yMax, 0x7FFF));  // font units fit 16 bits
    }
    return m;
}

// The default face's metrics, read once from its embedded file.
const fonts::FaceMetrics& default_face_metrics();

// A length of a face in ems.
float in_ems(std::int32_t units, const fonts::FaceMetrics& m) {
    return static_cast<float>(units) / static_cast<float>(m.units_per_em);
}

// How far (text pixels, y up) a face's glyphs sit from where the default
// face's would: the line the mode names lies on the anchor in every face, so
// that each face sits where a viewer of the SVG draws it.  0 for the default
// face itself, and for Alphabetic in every face (glyph outlines are drawn
// from their baseline).
float face_line_shift(TextBaselineMode mode, const fonts::FaceMetrics& face, float text_size) {
    const fonts::FaceMetrics& d = default_face_metrics();
    switch (mode) {
        case TextBaselineMode::Top: return (in_ems(d.ascender, d) - in_ems(face.ascender, face)) * text_size;
        case TextBaselineMode::Middle:
            if (face.x_height <= 0 || d.x_height <= 0) return 0.0f;
            return 0.5f * (in_ems(d.x_height, d) - in_ems(face.x_height, face)) * text_size;
        case TextBaselineMode::Bottom: return (in_ems(d.descender, d) - in_ems(face.descender, face)) * text_size;
        case TextBaselineMode::Alphabetic: return 0.0f;
    }
    return 0.0f;
}

}  // namespace

// ---- face table ------------------------------------------------------------------

namespace fonts {

std::string_view weight_word(FontWeight w) { return w == FontWeight::Bold ? "Bold" : "Normal"; }

std::string_view style_word(FontStyle s) {
    switch (s) {
        case FontStyle::Normal: return "Normal";
        case FontStyle::Italic: return "Italic";
        case FontStyle::Oblique: return "Oblique";
    }
    return "Normal";
}

std::string font_key(std::string_view family, FontWeight weight, FontStyle style) {
    std::string k(family);
    k += '/';
    k += style_word(style);
    k += '/';
    k += weight_word(weight);
    return k;
}

std::string store_key(std::string_view family, FontWeight weight, FontStyle style) {
    return font_key(family, weight, style) + ".ttf";
}

namespace {

// The name of the embedded face a family selects, or null.
const char* embedded_face_name(std::string_view family, FontWeight weight, FontStyle style) {
    const bool bold = weight == FontWeight::Bold;
    const bool slanted = style != FontStyle::Normal;
    const char* name = nullptr;
    if (family == "Helvetica") {
        name = bold ? (slanted ? "NimbusSans-BoldOblique" : "NimbusSans-Bold")
                    : (slanted ? "NimbusSans-Oblique" : "NimbusSans-Regular");
    } else if (family == "Courier") {
        name = bold ? (slanted ? "NimbusMonoPS-BoldItalic" : "NimbusMonoPS-Bold")
                    : (slanted ? "NimbusMonoPS-Italic" : "NimbusMonoPS-Regular");
    } else if (family == "Times" || family == "Times-Roman") {
        name = bold ? (slanted ? "NimbusRoman-BoldItalic" : "NimbusRoman-Bold")
                    : (slanted ? "NimbusRoman-Italic" : "NimbusRoman-Regular");
    } else if (family == "Symbol") {
        name = "StandardSymbolsPS";
    } else if (family == "ZapfDingbats") {
        name = "D050000L";
    }
    return name;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> embedded_face(std::string_view family, FontWeight weight,
                                                           FontStyle style) {
    const char* name = embedded_face_name(family, weight, style);
    if (!name) return std::nullopt;
    auto bytes = embedded_faces::face(name);
    if (bytes.empty()) throw Error(std::string("the embedded face ") + name + " is missing from this build");
    return bytes;
}

namespace {

// What follows a family's name in the SVG: for the embedded families of
// letters, the family name of the URW face the raster draws (as fonts-urw-base35
// installs it; Chromium takes no system alias of Helvetica, Times or Courier
// for those faces), then the generic family nearest to the face's kind.  The
// symbol faces are named alone: the SVG writes the characters their glyphs
// show, which the URW files do not map.
std::string_view face_and_generic_family(std::string_view family) {
    if (family == "Helvetica") return "Nimbus Sans,sans-serif";
    if (family == "Courier") return "Nimbus Mono PS,monospace";
    if (family == "Times" || family == "Times-Roman") return "Nimbus Roman,serif";
    if (family == "Symbol") return "serif";
    return "sans-serif";
}

bool css_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool css_name_char(unsigned char c) { return css_name_start(c) || std::isdigit(c) || c == '-'; }

// Whether CSS reads `family` unquoted as that family: words of identifier
// characters, one space apart, none starting with a digit, and not a generic
// or CSS-wide keyword.
bool plain_css_family(std::string_view family) {
    static constexpr std::string_view kKeywords[] = {
        "serif",   "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "math",   "emoji",
        "fangsong", "inherit",   "initial",   "unset",   "revert",  "revert-layer", "default"};
    std::string lower(family);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view k : kKeywords)
        if (lower == k) return false;
    if (lower.starts_with("ui-")) return false;
    std::size_t i = 0;
    while (true) {
        const std::size_t end = std::min(family.find(' ', i), family.size());
        const std::string_view word = family.substr(i, end - i);
        if (word.empty()) return false;
        const auto first = static_cast<unsigned char>(word[0]);
        const auto second = word.size() > 1 ? static_cast<unsigned char>(word[1]) : 0;
        if (!(css_name_start(first) || (first == '-' && css_name_start(second)))) return false;
        for (char c : word)
            if (!css_name_char(static_cast<unsigned char>(c))) return false;
        if (end == family.size()) return true;
        i = end + 1;
    }
}

}  // namespace

std::string css_font_family(std::string_view family) {
    std::string out;
    if (plain_css_family(family)) {
        out = family;
    } else {
        out += '\'';
        for (char c : family) {
            if (c == '\'' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n' || c == '\r' || c == '\f') {
                // Line breaks cannot stand in a CSS string: their escapes.
                out += c == '\n' ? "\\a " : c == '\r' ? "\\d " : "\\c ";
            } else {
                out += c;
            }
        }
        out += '\'';
    }
    out += ',';
    out += face_and_generic_family(family);
    return out;
}

std::optional<std::string> symbol_face_text(std::string_view family, std::string_view chars) {
    const char* name = embedded_face_name(family, FontWeight::Normal, FontStyle::Normal);
    const std::span<const embedded_faces::SymbolPair> pairs = name ? embedded_faces::symbols(name)
                                                                    : std::span<const embedded_faces::SymbolPair>();
    if (pairs.empty()) return std::nullopt;
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : decode_utf8(chars)) {
        auto it = std::lower_bound(pairs.begin(), pairs.end(), c,
                                   [](const embedded_faces::SymbolPair& p, char32_t v) { return p.character < v; });
        if (it != pairs.end() && it->character == c) text::append_utf8(out, it->shown);
        else text::append_utf8(out, is_control(c) ? c : U'\u00A0');
    }
    return out;
}

std::span<const std::uint8_t> default_face() {
    auto bytes = embedded_faces::face("NimbusSans-Regular");
    if (bytes.empty()) throw Error("the embedded face NimbusSans-Regular is missing from this build");
    return bytes;
}

FaceMetrics face_metrics(std::span<const std::uint8_t> font_bytes) {
    return read_face_metrics(parse_face(thread_face_cache().library(), font_bytes)->face);
}

std::size_t face_cache_size() { return thread_face_cache().size(); }

}  // namespace fonts

namespace {

const fonts::FaceMetrics& default_face_metrics() {
    static const fonts::FaceMetrics metrics = fonts::face_metrics(fonts::default_face());
    return metrics;
}

}  // namespace

// ---- the build -------------------------------------------------------------------

CachedInternalTextLayerData build_internal_text_layer_data(std::span<const std::uint8_t> font_bytes,
                                                           const std::string& font_key,
                                                           const std::vector<std::string>& texts,
                                                           const NumericData& position_x,
                                                           const NumericData& position_y, float text_size,
                                                           TextAlignMode align, TextBaselineMode baseline) {
    // 1. Face.
    const std::shared_ptr<const FaceEntry> entry = cached_face(font_key, font_bytes);
    FT_Face face = entry->face;
    FT_Library library = thread_face_cache().library();

    // 2. Sizes.  Glyphs stand on the default face's baseline: the ascent
    // below is the default face's, whatever face draws; the face's own lines
    // place the other baseline modes (step 6).
    const float px = 2.0f * text_size;
    const fonts::FaceMetrics& standard = default_face_metrics();
    const float ascent =
        std::ceil((px / static_cast<float>(standard.units_per_em)) * static_cast<float>(standard.ascender));

    // 3. Glyph sequence: every character of every text, texts in order.
    std::vector<std::vector<char32_t>> chars;
    chars.reserve(texts.size());
    std::size_t glyph_total = 0;
    for (const auto& t : texts) {
        chars.push_back(decode_utf8(t));
        glyph_total += chars.back().size();
    }
    CachedInternalTextLayerData out;
    out.default_face = font_key == fonts::kDefaultFontKey;
    if (glyph_total == 0) return out;

    // 4. Raster pass, metrics first (occurrences of one character share one
    // rasterisation, each still gets its own cell).
    Rasteriser rasteriser(library, face, px);
    std::vector<const GlyphRaster*> records;
    records.reserve(glyph_total);
    for (const auto& cs : chars)
        for (char32_t c : cs) records.push_back(&rasteriser.measure(c));

    // 5. Packing into rows of at most 8192 texels.
    struct Cell {
        std::uint64_t x, y;
    };
    std::vector<Cell> cells;
    cells.reserve(records.size());
    std::uint64_t cursor_x = 0, row_y = 0, row_height = 0, width = 0;
    for (const GlyphRaster* r : records) {
        const std::uint64_t cw = std::max<std::uint64_t>(r->width, 1) + 2;
        const std::uint64_t ch = std::max<std::uint64_t>(r->height, 1) + 2;
        if (cursor_x > 0 && cursor_x + cw > kAtlasRowWidth) {
            row_y += row_height;
            row_height = 0;
            cursor_x = 0;
        }
        cells.push_back({cursor_x, row_y});
        cursor_x += cw;
        width = std::max(width, cursor_x);
        row_height = std::max(row_height, ch);
    }
    const std::uint64_t height = row_y + row_height;
    if (width * height > kMaxAtlasTexels)
        throw Error("text atlas of " + std::to_string(width) + "x" + std::to_string(height) +
                    " texels is too large (at most " + std::to_string(kMaxAtlasTexels) + " texels)");
    out.atlas_width = static_cast<std::uint32_t>(width);
    out.atlas_height = static_cast<std::uint32_t>(height);
    out.atlas.assign(static_cast<std::size_t>(width * height), 0);
    // Every distinct bitmap has at least one cell: the coverage fits too.
    rasteriser.render_all();

    // 6. Baseline offset, moved by the face's own lines.
    const float b =
        baseline_offset(baseline, text_size) + face_line_shift(baseline, read_face_metrics(face), text_size);
    const float aw = static_cast<float>(out.atlas_width);
    const float ah = static_cast<float>(out.atlas_height);

    // 7. Per text.
    std::size_t g0 = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::size_t count = chars[i].size();
        const float x = position_x.get_f32(i);
        const float y = position_y.get_f32(i);
        float exact_sum = 0.0f;
        for (std::size_t k = 0; k < count; ++k) exact_sum += records[g0 + k]->advance;
        const float text_width = count == 0 ? 0.0f : 0.5f * exact_sum;
        float align_offset = 0.0f;
        if (align == TextAlignMode::Middle) align_offset = -0.5f * text_width;
        else if (align == TextAlignMode::End) align_offset = -text_width;

        float pen = 0.0f;    // rounded-up advances so far
        float exact = 0.0f;  // exact advances so far
        for (std::size_t k = 0; k < count; ++k) {
            const GlyphRaster& r = *records[g0 + k];
            // 8. Left edge: the layout's whole-pixel position, moved to the
            // exact (unrounded) pen.
            const float left = (std::floor(pen + r.xmin) - pen) + exact;
            pen += std::ceil(r.advance);
            exact += r.advance;
            if (r.width == 0 || r.height == 0) continue;
            const Cell cell = cells[g0 + k];
            for (std::uint32_t t = 0; t < r.height; ++t) {
                std::memcpy(out.atlas.data() + (cell.y + 1 + t) * width + cell.x,
                            r.coverage.data() + static_cast<std::size_t>(t) * r.width, r.width);
            }
            const float cx = static_cast<float>(cell.x);
            const float cy = static_cast<float>(cell.y);
            const float bw = static_cast<float>(r.width);
            const float bh = static_cast<float>(r.height);
            const float instance[kGlyphInstanceFloats] = {
                x,
                y,
                0.5f * left + align_offset,
                0.5f * (r.ymin - ascent) + b,
                0.5f * bw,
                0.5f * bh,
                cx / aw,
                (cy + 1.0f) / ah,
                (cx + bw) / aw,
                (cy + 1.0f + bh) / ah,
                static_cast<float>(i),
            };
            out.instances.insert(out.instances.end(), std::begin(instance), std::end(instance));
        }
        g0 += count;
    }
    return out;
}

}  // namespace zelto
