#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <cmath>
#include <future>
#include <set>

#include "zelto_core/async.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/text_glyphs.hpp"

using namespace zelto;

namespace {

NumericData glyphs_f32s(std::vector<float> v) { return detail::make_numeric_data(std::move(v)); }

NumericData glyphs_zeros(std::size_t n) { return glyphs_f32s(std::vector<float>(n, 0.0f)); }

CachedInternalTextLayerData build(const std::vector<std::string>& texts, float size = 12.0f,
                                  TextAlignMode align = TextAlignMode::Start,
                                  TextBaselineMode baseline = TextBaselineMode::Alphabetic) {
    return build_internal_text_layer_data(fonts::default_face(), "_default", texts, glyphs_zeros(texts.size()),
                                          glyphs_zeros(texts.size()), size, align, baseline);
}

// Float k of glyph instance g.
float at(const CachedInternalTextLayerData& d, std::size_t g, std::size_t k) {
    return d.instances.at(g * kGlyphInstanceFloats + k);
}

}  // namespace

TEST(TextFaces, DefaultFaceMetricsAndEmbeddedTable) {
    const auto m = fonts::face_metrics(fonts::default_face());
    EXPECT_EQ(m.units_per_em, 2048u);
    EXPECT_EQ(m.ascender, 1602);
    EXPECT_EQ(m.descender, -446);
    EXPECT_EQ(m.line_gap, 307);

    const FontWeight N = FontWeight::Normal, B = FontWeight::Bold;
    const FontStyle R = FontStyle::Normal, I = FontStyle::Italic, O = FontStyle::Oblique;
    // Times and Times-Roman are one family; Italic and Oblique one face.
    EXPECT_EQ(fonts::embedded_face("Times", B, O)->data(), fonts::embedded_face("Times-Roman", B, I)->data());
    EXPECT_NE(fonts::embedded_face("Times", B, O)->data(), fonts::embedded_face("Times", B, R)->data());
    EXPECT_EQ(fonts::embedded_face("Helvetica", N, R)->data(), fonts::default_face().data());
    // Symbol and ZapfDingbats ignore weight and style.
    EXPECT_EQ(fonts::embedded_face("Symbol", B, I)->data(), fonts::embedded_face("Symbol", N, R)->data());
    EXPECT_EQ(fonts::face_metrics(*fonts::embedded_face("Symbol", N, R)).units_per_em, 1000u);
    for (const char* family : {"Helvetica", "Courier", "Times", "ZapfDingbats"})
        for (FontWeight w : {N, B})
            for (FontStyle s : {R, I})
                EXPECT_EQ(fonts::face_metrics(*fonts::embedded_face(family, w, s)).units_per_em, 2048u) << family;
    // Other spellings are custom families.
    for (const char* family : {"helvetica", " Helvetica", "Arial", ""})
        EXPECT_FALSE(fonts::embedded_face(family, N, R).has_value()) << family;
}

TEST(TextFaces, FontAndStoreKeys) {
    EXPECT_EQ(fonts::font_key("Inter", FontWeight::Bold, FontStyle::Italic), "Inter/Italic/Bold");
    EXPECT_EQ(fonts::store_key("Inter", FontWeight::Bold, FontStyle::Italic), "Inter/Italic/Bold.ttf");
    EXPECT_EQ(fonts::store_key("", FontWeight::Normal, FontStyle::Normal), "/Normal/Normal.ttf");
    EXPECT_EQ(fonts::font_key("Helvetica", FontWeight::Normal, FontStyle::Oblique), "Helvetica/Oblique/Normal");
}

TEST(TextGlyphs, NothingToDrawGivesTheEmptyAtlas) {
    for (const auto& texts : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
        const auto d = build(texts);
        EXPECT_TRUE(d.atlas.empty());
        EXPECT_TRUE(d.instances.empty());
        EXPECT_EQ(d.atlas_width, 0u);
        EXPECT_EQ(d.atlas_height, 0u);
    }
    // A space has a blank 3 x 3 cell and no instance.
    const auto space = build({" "});
    EXPECT_EQ(space.atlas_width, 3u);
    EXPECT_EQ(space.atlas_height, 3u);
    EXPECT_EQ(space.atlas, std::vector<std::uint8_t>(9, 0));
    EXPECT_TRUE(space.instances.empty());
}

TEST(TextGlyphs, CellsUvAndSizesOfTheFirstGlyph) {
    const auto d = build({"H"});
    ASSERT_EQ(d.glyph_count(), 1u);
    const float bw = 2.0f * at(d, 0, 4), bh = 2.0f * at(d, 0, 5);
    ASSERT_GT(bw, 0.0f);
    EXPECT_EQ(d.atlas_width, static_cast<std::uint32_t>(bw) + 2);
    EXPECT_EQ(d.atlas_height, static_cast<std::uint32_t>(bh) + 2);
    EXPECT_FLOAT_EQ(at(d, 0, 6), 0.0f);
    EXPECT_FLOAT_EQ(at(d, 0, 7), 1.0f / d.atlas_height);
    EXPECT_FLOAT_EQ(at(d, 0, 8), bw / d.atlas_width);
    EXPECT_FLOAT_EQ(at(d, 0, 9), (1.0f + bh) / d.atlas_height);
    EXPECT_EQ(at(d, 0, 10), 0.0f);
    // The border rows and columns of the cell stay blank; the bitmap is not.
    const auto row = [&](std::uint32_t y) {
        return std::vector<std::uint8_t>(d.atlas.begin() + y * d.atlas_width,
                                         d.atlas.begin() + (y + 1) * d.atlas_width);
    };
    EXPECT_EQ(row(0), std::vector<std::uint8_t>(d.atlas_width, 0));
    EXPECT_EQ(row(d.atlas_height - 1), std::vector<std::uint8_t>(d.atlas_width, 0));
    int covered = 0;
    for (auto v : d.atlas) covered += v > 0;
    EXPECT_GT(covered, 10);
}

TEST(TextGlyphs, BaselineOffsetsOfTheDefaultFace) {
    // Text size 10: raster size 20, ascent ceil(20 * 1602 / 2048) = 16; the
    // outline of "H" starts at 0.
    const std::pair<TextBaselineMode, float> cases[] = {
        {TextBaselineMode::Alphabetic, -8.0f + 0.785f * 10.0f},
        {TextBaselineMode::Top, -8.0f + 0.013f * 10.0f},
        {TextBaselineMode::Middle, -8.0f + 0.525f * 10.0f},
        {TextBaselineMode::Bottom, 2.0f},
    };
    for (const auto& [mode, expected] : cases) {
        const auto d = build({"H"}, 10.0f, TextAlignMode::Start, mode);
        EXPECT_NEAR(at(d, 0, 3), expected, 1e-5f) << static_cast<int>(mode);
    }
    EXPECT_NEAR(at(build({"H"}, 10.0f), 0, 3), -0.15f, 1e-5f);
}

TEST(TextGlyphs, EveryFacePutsTheLineItsBaselineModeNamesOnTheAnchor) {
    // Each face's glyph whose outline starts at its baseline ("H"; Eta in the
    // Symbol face, a scissors for "$" in ZapfDingbats): the bottom of its quad
    // is the face's baseline.  Alphabetic puts every baseline where the
    // default face's is; Top, Middle and Bottom put the face's own ascender,
    // half x-height and descender where the default face's are, whatever the
    // face's lines (Courier's ascender is 0.6 em, ZapfDingbats' 1.06 em).
    const float size = 28.0f;
    const FontWeight N = FontWeight::Normal, B = FontWeight::Bold;
    const FontStyle R = FontStyle::Normal, I = FontStyle::Italic, O = FontStyle::Oblique;
    auto baseline = [&](std::span<const std::uint8_t> face, const std::string& key, const char* text,
                        TextBaselineMode mode) {
        const auto d = build_internal_text_layer_data(face, key, {text}, glyphs_zeros(1), glyphs_zeros(1), size,
                                                      TextAlignMode::Start, mode);
        EXPECT_EQ(d.glyph_count(), 1u) << key;
        return d.glyph_count() == 1 ? at(d, 0, 3) : NAN;
    };
    // The line a mode names, in text pixels above the baseline.
    auto line = [&](const fonts::FaceMetrics& m, TextBaselineMode mode) {
        const float em = static_cast<float>(m.units_per_em);
        switch (mode) {
            case TextBaselineMode::Top: return size * static_cast<float>(m.ascender) / em;
            case TextBaselineMode::Middle: return size * 0.5f * static_cast<float>(m.x_height) / em;
            case TextBaselineMode::Bottom: return size * static_cast<float>(m.descender) / em;
            case TextBaselineMode::Alphabetic: return 0.0f;
        }
        return 0.0f;
    };
    const auto def = fonts::face_metrics(fonts::default_face());
    struct Face {
        const char* family;
        FontWeight weight;
        FontStyle style;
        const char* text;
    };
    std::vector<Face> faces;
    for (const char* family : {"Helvetica", "Times", "Courier"})
        for (FontWeight w : {N, B})
            for (FontStyle st : {R, I, O}) faces.push_back({family, w, st, "H"});
    faces.push_back({"Symbol", N, R, "H"});
    faces.push_back({"ZapfDingbats", N, R, "$"});
    std::set<std::int32_t> ascenders;
    for (const Face& f : faces) {
        const auto bytes = *fonts::embedded_face(f.family, f.weight, f.style);
        const std::string key = fonts::font_key(f.family, f.weight, f.style);
        const auto m = fonts::face_metrics(bytes);
        EXPECT_GT(m.x_height, 0) << key;
        ascenders.insert(m.ascender * 2048 / static_cast<std::int32_t>(m.units_per_em));
        for (TextBaselineMode mode : {TextBaselineMode::Alphabetic, TextBaselineMode::Top, TextBaselineMode::Middle,
                                      TextBaselineMode::Bottom}) {
            const float expected = baseline(fonts::default_face(), "_default", "H", mode) + line(def, mode);
            EXPECT_NEAR(baseline(bytes, key, f.text, mode) + line(m, mode), expected, 1e-3f)
                << key << " mode " << static_cast<int>(mode);
        }
    }
    // The faces' lines differ: the test would not see a face placed by
    // another's.
    EXPECT_GE(ascenders.size(), 5u);
    // Alphabetic: the default face's baseline lies on the anchor (within the
    // rounding of its ascent to whole raster pixels).
    EXPECT_NEAR(baseline(fonts::default_face(), "_default", "H", TextBaselineMode::Alphabetic), 0.0f, 0.5f);
}

TEST(TextGlyphs, EveryOccurrenceGetsItsCellAndItsTextIndex) {
    const auto d = build({"ab", "a"});
    ASSERT_EQ(d.glyph_count(), 3u);
    EXPECT_EQ(at(d, 0, 10), 0.0f);
    EXPECT_EQ(at(d, 1, 10), 0.0f);
    EXPECT_EQ(at(d, 2, 10), 1.0f);
    // The two "a" share size but not their cell.
    EXPECT_EQ(at(d, 0, 4), at(d, 2, 4));
    EXPECT_NE(at(d, 0, 6), at(d, 2, 6));
    // One row: cells side by side.
    EXPECT_LT(at(d, 0, 8), at(d, 1, 6));
    EXPECT_LT(at(d, 1, 8), at(d, 2, 6));
}

TEST(TextGlyphs, AlignmentShiftsByTheTextWidth) {
    const auto start = build({"Wave"}, 12.0f, TextAlignMode::Start);
    const auto middle = build({"Wave"}, 12.0f, TextAlignMode::Middle);
    const auto end = build({"Wave"}, 12.0f, TextAlignMode::End);
    ASSERT_EQ(start.glyph_count(), 4u);
    const float shift = at(start, 0, 2) - at(end, 0, 2);
    EXPECT_GT(shift, 10.0f);  // four glyphs of a 12 px face
    for (std::size_t g = 0; g < 4; ++g) {
        EXPECT_NEAR(at(start, g, 2) - at(end, g, 2), shift, 1e-4f);
        EXPECT_NEAR(at(start, g, 2) - at(middle, g, 2), shift / 2.0f, 1e-4f);
    }
    // Glyphs advance by exact (unrounded) widths: the spaces between left
    // edges are not all whole raster pixels.
    const auto wide = build({"AAAA"}, 12.37f);
    const float step = at(wide, 1, 2) - at(wide, 0, 2);
    EXPECT_NEAR(at(wide, 2, 2) - at(wide, 1, 2), step, 1e-4f);
    EXPECT_NEAR(at(wide, 3, 2) - at(wide, 2, 2), step, 1e-4f);
}

TEST(TextGlyphs, RowsNeverCrossTheRowWidth) {
    // 700 glyphs of about 30 texels: several rows of at most 8192 texels.
    const auto d = build({std::string(700, 'M')}, 20.0f);
    ASSERT_EQ(d.glyph_count(), 700u);
    EXPECT_LE(d.atlas_width, 8192u);
    std::set<float> rows;
    for (std::size_t g = 0; g < 700; ++g) {
        EXPECT_LE(at(d, g, 8) * d.atlas_width, 8192.0f + 1e-3f);
        rows.insert(at(d, g, 7));
    }
    EXPECT_GE(rows.size(), 3u);
}

TEST(TextGlyphs, UnusableSizesAndFacesFailCleanly) {
    // Sizes that give no raster: nothing drawn, no failure.
    for (float size : {0.0f, -5.0f, NAN, INFINITY}) {
        const auto d = build({"ab"}, size);
        EXPECT_TRUE(d.instances.empty()) << size;
    }
    // A glyph too large to hold fails the call.
    EXPECT_THROW(build({"M"}, 20000.0f), Error);
    // Bytes that are no face: "load font"; nothing enters the face cache.
    const std::size_t faces = fonts::face_cache_size();
    const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
    try {
        build_internal_text_layer_data(junk, "Junk/Normal/Normal", {"a"}, glyphs_zeros(1), glyphs_zeros(1), 12.0f,
                                       TextAlignMode::Start, TextBaselineMode::Alphabetic);
        FAIL() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("load font: ", 0), 0u) << e.what();
    }
    const std::uint8_t truncated[] = {0, 1, 0, 0, 0, 9, 0, 0};
    EXPECT_THROW(build_internal_text_layer_data(truncated, "Junk/Normal/Normal", {"a"}, glyphs_zeros(1), glyphs_zeros(1), 12.0f,
                                                TextAlignMode::Start, TextBaselineMode::Alphabetic),
                 Error);
    EXPECT_EQ(fonts::face_cache_size(), faces);
    // A face cut short or with damaged bytes fails or draws, never crashes.
    const auto face = fonts::default_face();
    for (std::size_t cut : {12u, 200u, 4000u, 40000u}) {
        std::vector<std::uint8_t> bytes(face.begin(), face.begin() + std::min(cut, face.size()));
        for (std::size_t i = 64; i < bytes.size(); i += 97) bytes[i] ^= 0x5A;
        const std::string key = "Damaged/" + std::to_string(cut);
        try {
            build_internal_text_layer_data(bytes, key, {"Hamburgefonstiv"}, glyphs_zeros(1), glyphs_zeros(1), 12.0f,
                                           TextAlignMode::Start, TextBaselineMode::Alphabetic);
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("load font: ", 0), 0u) << e.what();
        }
    }
}

TEST(TextGlyphs, FacesAreParsedOncePerThreadKeyAndBytes) {
    const auto courier = *fonts::embedded_face("Courier", FontWeight::Normal, FontStyle::Normal);
    const auto helvetica = *fonts::embedded_face("Helvetica", FontWeight::Normal, FontStyle::Normal);
    auto build = [](std::span<const std::uint8_t> bytes) {
        return build_internal_text_layer_data(bytes, "Cached/Normal/Normal", {"i"}, glyphs_zeros(1), glyphs_zeros(1),
                                              12.0f, TextAlignMode::Start, TextBaselineMode::Alphabetic);
    };
    const auto a = build(courier);
    const std::size_t faces = fonts::face_cache_size();
    const auto b = build(courier);  // the kept face
    EXPECT_EQ(fonts::face_cache_size(), faces);
    EXPECT_EQ(a.instances, b.instances);
    EXPECT_EQ(a.atlas, b.atlas);
    // Other bytes under the same key (a fonts store registered again) are
    // another face, kept in the key's place.
    const auto c = build(helvetica);
    EXPECT_EQ(fonts::face_cache_size(), faces);
    EXPECT_NE(a.atlas, c.atlas);
    const std::uint8_t junk[] = {'x'};
    EXPECT_THROW(build(junk), Error);
}

// ---- preparation and its memo ---------------------------------------------------------------

namespace {

template <class T>
T glyphs_run(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(rt::make_strand(), std::move(t), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    return f.get();
}

layers::TextLayerParams label_params(std::string id, std::vector<std::string> texts) {
    layers::TextLayerParams p;
    p.layer_id = std::move(id);
    p.position_x = glyphs_zeros(texts.size());
    p.position_y = glyphs_zeros(texts.size());
    p.text_vec = layers::SharedTexts(std::move(texts));
    return p;
}

struct PrepareOutcome {
    std::vector<std::shared_ptr<const CachedInternalTextLayerData>> data;
    std::vector<PrepareResult> results;
};

// Prepares the layers one after another on one strand task (so on one
// thread: nothing is awaited that would move the task).
Task<PrepareOutcome> prepare_all(std::vector<std::shared_ptr<layers::TextLayer>> list) {
    PrepareOutcome out;
    for (auto& layer : list) {
        PrepareResult r = co_await layer->prepare(nullptr);
        out.results.push_back(r);
        out.data.push_back(layer->internal_data());
    }
    co_return out;
}

std::shared_ptr<layers::TextLayer> make(layers::TextLayerParams p, bool cache = true) {
    ViewParams view;
    view.cache_enabled = cache;
    return std::make_shared<layers::TextLayer>(view, std::move(p));
}

}  // namespace

TEST(TextLayerPrepare, MemoSharesDataOfEqualKeysOnly) {
    auto base = label_params("memo_a", {"one", "two"});
    auto rotated = base;
    rotated.text_rotation = 45.0f;  // not part of the key
    auto renamed = base;
    renamed.layer_id = "memo_b";
    auto helvetica = base;
    helvetica.font_family = "Helvetica";  // the same face under another key
    const auto out = glyphs_run(prepare_all({make(base), make(rotated), make(renamed), make(helvetica)}));
    EXPECT_EQ(out.data[0], out.data[1]);
    EXPECT_NE(out.data[0], out.data[2]);
    EXPECT_NE(out.data[0], out.data[3]);
    EXPECT_EQ(out.data[0]->instances, out.data[3]->instances);
    for (auto r : out.results) EXPECT_EQ(r, PrepareResult::Complete);

    const auto off = glyphs_run(prepare_all({make(base, false), make(base, false)}));
    EXPECT_NE(off.data[0], off.data[1]);
    EXPECT_EQ(off.data[0]->atlas, off.data[1]->atlas);
}

TEST(TextLayerPrepare, KeyElements) {
    auto p = label_params("k", {"a\"b", "c"});
    p.position_x = glyphs_f32s({1.0f, 2.5f});
    p.text_size = 12.5f;
    p.text_align_mode = TextAlignMode::End;
    p.text_baseline_mode = TextBaselineMode::Top;
    const auto layer = make(p);
    EXPECT_EQ(layer->memo_key_prefix(), (std::vector<std::string>{"k", "[\"a\\\"b\", \"c\"]", "Float32([1.0, 2.5])",
                                                                  "Float32([0.0, 0.0])", "12.5", "End", "Top"}));
}

namespace {
Task<std::string> draw_failure(std::shared_ptr<layers::TextLayer> layer) {
    try {
        gpu::GpuContext none;
        co_await layer->draw_gpu(none, nullptr);
    } catch (const Error& e) {
        co_return e.what();
    }
    co_return "";
}
}  // namespace

TEST(TextLayerPrepare, GpuDrawNeedsPreparedData) {
    const auto layer = make(label_params("unprepared", {"a"}));
    EXPECT_EQ(layer->internal_data(), nullptr);
    EXPECT_EQ(glyphs_run(draw_failure(layer)), "Internal data was not prepared. Call prepare() first.");
    // SVG drawing and picking work without it.
    EXPECT_NO_THROW(layer->svg_group());
    EXPECT_TRUE(layer->pick(0, 0, DataCoord{DataCoordTwoD{0.0f, 0.0f}}).has_value());
}
