/*
 * Checks the conversion of two-dimensional drawing elements into SVG text, comparing exact
 * strings. update_svg appends converted elements to the context's group and records clip
 * rectangles in a registry beside it; svg::write serialises single nodes, while svg_text and
 * encode produce the whole document or a fragment. The context carries state from call to call, so
 * clip path names depend on what was added earlier. Elements with a number that is not finite are
 * expected to vanish before they touch either the group or the registry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "zelto_core/two/svg.hpp"
#include "zelto_core/vector_output.hpp"

using namespace zelto;
using namespace zelto::two;
using zelto::two::svg::Node;
using zelto::two::svg::SvgContext;

namespace {

// Both nodes are bare, without the size attributes that make_context adds, so the expected strings
// hold just what the conversion wrote.
SvgContext fresh_context() {
    return SvgContext(Node::element("svg"), Node::element("g"));
}

// The text of the nodes that update_svg appends to an empty group.
std::string converted(std::vector<TwoElement> elements) {
    // A new context for each call keeps clip path numbering from leaking between expectations.
    // Clip paths live outside the group's children, so they do not show in the returned text.
    SvgContext ctx = fresh_context();
    svg::update_svg(ctx, elements);
    std::string out;
    for (const Node& n : ctx.group.children) {
        if (!out.empty()) out += '\n';
        out += svg::write(n);
    }
    return out;
}

// The fill opacity of 1 matters: it leaves fill-opacity out of the output, and tests lower it when
// they want the attribute.
TwoRect red_rect() {
    TwoRect r;
    r.x = 0;
    r.y = 0;
    r.width = 10;
    r.height = 5;
    r.opacity = 1;
    r.fill = TwoColor::rgb(255, 0, 0);
    r.fill_opacity = 1;
    return r;
}

TwoGroup clipped_group(std::optional<std::string> id, TwoClipRect rect, std::vector<TwoElement> children = {}) {
    TwoGroup g;
    g.id = std::move(id);
    g.clip_rect = rect;
    g.children = std::move(children);
    return g;
}

}  // namespace

TEST(SvgDocument, EmptyPlotDocumentAndFragment) {
    // make_context takes width first, but attributes come out sorted by name, so height is written
    // before width. The second argument of svg_text chooses between the full document and the
    // fragment.
    EXPECT_EQ(vector_output::svg_text(vector_output::make_context(100, 100), true),
              "<svg height=\"100\" width=\"100\" xmlns=\"http://www.w3.org/2000/svg\">\n"
              "<g height=\"100\" width=\"100\"/>\n</svg>");
    EXPECT_EQ(vector_output::svg_text(vector_output::make_context(640, 480), false),
              "<g height=\"480\" width=\"640\"/>");
}

TEST(SvgDocument, PlainBytesCarryTheStatusByteLast) {
    const std::string text =
        "<svg height=\"2\" width=\"3\" xmlns=\"http://www.w3.org/2000/svg\">\n<g height=\"2\" width=\"3\"/>\n</svg>";
    for (std::uint8_t status : {0, 1}) {
        Bytes expected(text.begin(), text.end());
        // The status is appended as a raw byte, 0 or 1, not as a digit character, so a reader has
        // to split it off before treating the rest as text.
        expected.push_back(status);
        EXPECT_EQ(vector_output::encode(vector_output::make_context(3, 2), true, false, status), expected);
    }
}

TEST(SvgDocument, ClipPathsWrapTheRootGroupAfterDefs) {
    SvgContext ctx = vector_output::make_context(20, 10);
    TwoRect r = red_rect();
    svg::update_svg(ctx, {clipped_group("lay", {0, 0, 20, 10}, {r})});
    // This second call continues on the same context, so its clip path joins the first one in a
    // single defs block.
    svg::update_svg(ctx, {clipped_group(std::nullopt, {1, 2, 3, 4})});
    // Once a clip path exists, an extra g without attributes encloses defs and the root group,
    // keeping the fragment form a single element that still carries its definitions.
    EXPECT_EQ(vector_output::svg_text(ctx, true),
              "<svg height=\"10\" width=\"20\" xmlns=\"http://www.w3.org/2000/svg\">\n"
              "<g>\n"
              "<defs>\n"
              "<clipPath id=\"lay_clip_path\">\n<rect height=\"10\" width=\"20\" x=\"0\" y=\"0\"/>\n</clipPath>\n"
              "<clipPath id=\"clipPath1\">\n<rect height=\"4\" width=\"3\" x=\"1\" y=\"2\"/>\n</clipPath>\n"
              "</defs>\n"
              "<g height=\"10\" width=\"20\">\n"
              "<g clip-path=\"url(#lay_clip_path)\">\n"
              "<rect fill=\"rgb(255, 0, 0)\" height=\"5\" opacity=\"1\" width=\"10\" x=\"0\" y=\"0\"/>\n"
              "</g>\n"
              "<g clip-path=\"url(#clipPath1)\"/>\n"
              "</g>\n"
              "</g>\n"
              "</svg>");
    // The fragment form starts at the wrapper group.
    EXPECT_EQ(vector_output::svg_text(ctx, false).rfind("<g>\n<defs>\n", 0), 0u);
    // Without clip paths the root group stays the outermost element.
    SvgContext plain = vector_output::make_context(20, 10);
    // The group has no clip rectangle, so nothing is registered and no wrapper is needed.
    svg::update_svg(plain, {TwoGroup{}});
    EXPECT_EQ(vector_output::svg_text(plain, false), "<g height=\"10\" width=\"20\">\n<g/>\n</g>");
}

TEST(SvgDocument, TextBeyondTheBasicPlaneIsUtf8InPlainOutput) {
    SvgContext ctx = vector_output::make_context(1, 1);
    TwoText t;
    t.text = "\xF0\x9F\x98\x80";  // U+1F600
    svg::update_svg(ctx, {t});
    const Bytes out = vector_output::encode(ctx, false, false, 0);
    // The last byte is the status, so it is cut off before the search.
    const std::string s(out.begin(), out.end() - 1);
    EXPECT_NE(s.find(">\xF0\x9F\x98\x80</text>"), std::string::npos);
}

TEST(SvgShapes, RectAttributesInByteOrder) {
    EXPECT_EQ(converted({red_rect()}),
              "<rect fill=\"rgb(255, 0, 0)\" height=\"5\" opacity=\"1\" width=\"10\" x=\"0\" y=\"0\"/>");
    TwoRect r = red_rect();
    // An opacity below 1 is written out; the value 1 above is left out because it is already the
    // SVG default.
    r.fill_opacity = 0.25;
    EXPECT_EQ(converted({r}),
              "<rect fill=\"rgb(255, 0, 0)\" fill-opacity=\"0.25\" height=\"5\" opacity=\"1\" width=\"10\" "
              "x=\"0\" y=\"0\"/>");
}

TEST(SvgShapes, FillAndStrokeRules) {
    struct Case {
        const char* name;
        TwoElement element;
        const char* text;
    };
    TwoRect no_fill = red_rect();
    // A missing fill is handled differently by shape: the rect drops the attribute, while the path
    // writes fill="none", without which SVG would paint its interior black.
    no_fill.fill.reset();
    TwoPath path;
    path.d = "M0 0L1 1";
    TwoPath path_filled = path;
    path_filled.fill = TwoColor::rgb(1, 2, 3);
    path_filled.fill_opacity = 0.5;
    path_filled.stroke = TwoColor::rgb(4, 5, 6);
    path_filled.stroke_width = 2;
    path_filled.stroke_opacity = 1;
    path_filled.stroke_linejoin = "round";
    path_filled.stroke_linecap = "butt";
    TwoCircle circle;
    circle.cx = 1;
    circle.cy = 2;
    circle.r = 3;
    circle.fill = TwoColor::rgb(9, 9, 9);
    // The attribute is written under a "less than 1" test, and any comparison with NaN is false,
    // so the circle keeps its fill and gets no fill-opacity.
    circle.fill_opacity = NAN;  // not below 1
    // Alpha 51 becomes 51 / 255 = 0.2 inside the colour text, while stroke_opacity is written
    // separately; an SVG viewer multiplies the two.
    circle.stroke = TwoColor::rgba(0, 0, 0, 51);
    circle.stroke_width = 1.5;
    circle.stroke_opacity = 0.5;
    TwoLine line;
    line.x1 = 1;
    line.y1 = 2;
    line.x2 = 3;
    line.y2 = 4;
    line.stroke = TwoColor::rgb(7, 7, 7);
    line.stroke_width = 2;
    line.opacity = 0.5;
    TwoLine bare_line;
    const std::vector<Case> cases = {
        {"rect without fill", no_fill, "<rect height=\"5\" opacity=\"1\" width=\"10\" x=\"0\" y=\"0\"/>"},
        {"path without fill", path, "<path d=\"M0 0L1 1\" fill=\"none\" opacity=\"1\"/>"},
        {"path with everything", path_filled,
         "<path d=\"M0 0L1 1\" fill=\"rgb(1, 2, 3)\" fill-opacity=\"0.5\" opacity=\"1\" stroke=\"rgb(4, 5, 6)\" "
         "stroke-linecap=\"butt\" stroke-linejoin=\"round\" stroke-width=\"2\"/>"},
        {"circle", circle,
         "<circle cx=\"1\" cy=\"2\" fill=\"rgb(9, 9, 9)\" opacity=\"1\" r=\"3\" stroke=\"rgba(0, 0, 0, 0.2000)\" "
         "stroke-opacity=\"0.5\" stroke-width=\"1.5\"/>"},
        {"line", line,
         "<line opacity=\"0.5\" stroke=\"rgb(7, 7, 7)\" stroke-width=\"2\" x1=\"1\" x2=\"3\" y1=\"2\" y2=\"4\"/>"},
        {"line without stroke", bare_line, "<line opacity=\"1\" x1=\"0\" x2=\"0\" y1=\"0\" y2=\"0\"/>"},
    };
    for (const Case& c : cases) EXPECT_EQ(converted({c.element}), c.text) << c.name;
}

TEST(SvgShapes, Transforms) {
    TwoRect r;
    r.width = 10;
    r.height = 4;
    // Rectangle rotation is in radians about the centre: pi / 2 becomes 90, around (10 / 2, 4 / 2)
    // = (5, 2).
    r.rotation = std::numbers::pi / 2;
    EXPECT_NE(converted({r}).find(" transform=\"rotate(90,5,2)\""), std::string::npos);

    TwoText t;
    t.text = "x";
    t.x = 10;
    t.y = 20;
    // Text rotation is already in degrees and turns about the text's own x and y, unlike the
    // rectangle above.
    t.rotation = 45;
    EXPECT_NE(converted({t}).find(" transform=\"rotate(45 10 20)\""), std::string::npos);

    TwoGroup both;
    // Translate is written before scale, so SVG scales the children first and the offset stays
    // unscaled: a child point (1, 1) lands at (12, 22), not (22, 42).
    both.translate = {{10, 20}};
    both.scale = {{2, 2}};
    EXPECT_EQ(converted({both}), "<g transform=\"translate(10,20) scale(2,2)\"/>");
    TwoGroup only_scale;
    only_scale.scale = {{0.5, -1}};
    EXPECT_EQ(converted({only_scale}), "<g transform=\"scale(0.5,-1)\"/>");
    EXPECT_EQ(converted({TwoGroup{}}), "<g/>");
}

TEST(SvgShapes, TextElementStaysOnOneLine) {
    TwoText t;
    t.text = "a<b & 'c'";
    t.x = 1;
    t.y = 2;
    t.font_size = 12;
    t.font_family = "Helvetica";
    t.font_weight = "bold";
    t.font_style = "italic";
    t.fill = TwoColor::rgb(200, 200, 200);
    t.opacity = 1;
    t.anchor = TwoTextAnchor::Middle;
    t.baseline = TwoTextBaseline::Top;
    TwoGroup g;
    g.children = {t};
    // The content stays tight against its tags because added line breaks would become part of the
    // text. Apostrophes are left alone here, while attribute values escape them.
    EXPECT_EQ(converted({g}),
              "<g>\n<text dominant-baseline=\"text-before-edge\" fill=\"rgb(200, 200, 200)\" font-family=\"Helvetica\" "
              "font-size=\"12\" font-style=\"italic\" font-weight=\"bold\" opacity=\"1\" text-anchor=\"middle\" "
              "x=\"1\" y=\"2\">a&lt;b &amp; 'c'</text>\n</g>");
    TwoText empty;
    // An empty text still gets an opening and a closing tag, not the self-closing form used for an
    // empty g.
    EXPECT_TRUE(converted({empty}).ends_with(" y=\"0\"></text>")) << converted({empty});
    EXPECT_NE(converted({empty}).find("font-family=\"Helvetica,Nimbus Sans,sans-serif\""), std::string::npos);
}

TEST(SvgShapes, AnchorsAndBaselines) {
    const std::pair<TwoTextAnchor, const char*> anchors[] = {
        {TwoTextAnchor::Start, "start"}, {TwoTextAnchor::Middle, "middle"}, {TwoTextAnchor::End, "end"}};
    for (auto [a, s] : anchors) {
        TwoText t;
        t.anchor = a;
        EXPECT_NE(converted({t}).find(std::string(" text-anchor=\"") + s + "\""), std::string::npos) << s;
    }
    const std::pair<TwoTextBaseline, const char*> baselines[] = {{TwoTextBaseline::Alphabetic, "alphabetic"},
                                                                 {TwoTextBaseline::Top, "text-before-edge"},
                                                                 {TwoTextBaseline::Middle, "middle"},
                                                                 {TwoTextBaseline::Bottom, "text-after-edge"}};
    for (auto [b, s] : baselines) {
        TwoText t;
        t.baseline = b;
        EXPECT_NE(converted({t}).find(std::string("dominant-baseline=\"") + s + "\""), std::string::npos) << s;
    }
}

TEST(SvgShapes, ImageAndAttributeEscaping) {
    TwoImage img;
    img.href = "data:x?a=1&b=\"q\"&c='<>'";
    img.width = 2;
    img.height = 3;
    img.pixelated = true;
    // Attribute values escape both kinds of quote as well as &, < and >. An & is replaced just
    // once, so the &quot; that stands for a quote is not itself escaped.
    EXPECT_EQ(converted({img}),
              "<image height=\"3\" href=\"data:x?a=1&amp;b=&quot;q&quot;&amp;c=&apos;&lt;&gt;&apos;\" "
              "opacity=\"1\" style=\"image-rendering: pixelated\" width=\"2\" x=\"0\" y=\"0\"/>");
    img.pixelated = false;
    EXPECT_EQ(converted({img}).find("style"), std::string::npos);
}

TEST(SvgShapes, ColourTexts) {
    struct Case {
        TwoColor color;
        const char* text;
    };
    // Alpha is divided by 255 and printed with four decimals: 128 / 255 = 0.50196 gives 0.5020. A
    // colour made with rgba keeps that form even at alpha 255.
    const Case cases[] = {
        {TwoColor::rgb(200, 200, 200), "rgb(200, 200, 200)"},
        {TwoColor::rgba(0, 0, 0, 51), "rgba(0, 0, 0, 0.2000)"},
        {TwoColor::rgba(1, 2, 3, 128), "rgba(1, 2, 3, 0.5020)"},
        {TwoColor::rgba(0, 0, 0, 255), "rgba(0, 0, 0, 1.0000)"},
        {TwoColor::rgba(255, 255, 255, 0), "rgba(255, 255, 255, 0.0000)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.color.to_string(), c.text);
}

TEST(SvgShapes, NumberTexts) {
    TwoLine l;
    l.x1 = static_cast<double>(0.1f);  // widened 32-bit value keeps its 64-bit digits
    l.y1 = -0.0;
    l.x2 = 640;
    l.y2 = 1e21;
    l.opacity = 0.5;
    // Numbers use the shortest digits that read back as the same double, never an exponent, so
    // 1e21 and 1e-7 are spelled out. Negative zero keeps its sign.
    EXPECT_EQ(converted({l}),
              "<line opacity=\"0.5\" x1=\"0.10000000149011612\" x2=\"640\" y1=\"-0\" "
              "y2=\"1000000000000000000000\"/>");
    TwoCircle c;
    c.r = 3;
    c.cx = -2.5;
    c.cy = 1e-7;
    EXPECT_EQ(converted({c}), "<circle cx=\"-2.5\" cy=\"0.0000001\" opacity=\"1\" r=\"3\"/>");
}

TEST(SvgShapes, NonFiniteShapesAreLeftOut) {
    // Each shape has one number that is not finite; the raster output draws
    // none of them, and none may reach an attribute.
    const double nan = NAN, inf = INFINITY;
    std::vector<TwoElement> shapes;
    TwoRect r = red_rect();
    r.x = nan;
    shapes.push_back(r);
    r = red_rect();
    // Converting to degrees multiplies by about 57.3 and overflows a double, so checking the
    // radians alone would let infinity into the transform.
    r.rotation = 1e308;  // finite radians, infinite degrees
    shapes.push_back(r);
    r = red_rect();
    // Minus infinity is below 1, so this opacity would be written; that is why the shape has to
    // go.
    r.fill_opacity = -inf;
    shapes.push_back(r);
    TwoCircle c;
    c.r = inf;
    shapes.push_back(c);
    c = TwoCircle{};
    // The stroke is set so that the NaN width belongs to a stroke that would be drawn.
    c.stroke = TwoColor::rgb(0, 0, 0);
    c.stroke_width = nan;
    shapes.push_back(c);
    TwoLine l;
    l.y2 = -inf;
    shapes.push_back(l);
    l = TwoLine{};
    l.opacity = nan;
    shapes.push_back(l);
    TwoPath path;
    // Path data is a string, so the bad number has to be found in the text itself, in either
    // spelling used here.
    path.d = "M 0 1 L NaN 2";
    shapes.push_back(path);
    path.d = "M 0 1 L 2 -inf";
    shapes.push_back(path);
    TwoText t;
    t.text = "t";
    t.font_size = inf;
    shapes.push_back(t);
    t = TwoText{};
    t.rotation = nan;
    shapes.push_back(t);
    TwoImage img;
    img.height = nan;
    shapes.push_back(img);
    // The child is a valid rectangle, which shows that a bad group takes its whole subtree with
    // it.
    TwoGroup g;
    g.translate = std::pair<double, double>(nan, 0.0);
    g.children.push_back(red_rect());
    shapes.push_back(g);
    shapes.push_back(clipped_group("clip", {0, 0, inf, 1}, {red_rect()}));
    // A context per shape shows which one failed. The message calls front(), which needs a child
    // to exist; gtest evaluates it only when the check fails, and then there is one.
    for (const TwoElement& e : shapes) {
        SvgContext ctx = fresh_context();
        svg::update_svg(ctx, {e});
        EXPECT_TRUE(ctx.group.children.empty()) << svg::write(ctx.group.children.front());
        // A clip path left behind by a dropped group would still put its infinite width into defs.
        EXPECT_TRUE(ctx.clip_paths.empty());
    }

    // A non-finite opacity that is never written does not drop the shape.
    r = red_rect();
    // NaN is not less than 1, and neither is infinity, so both attributes are omitted and the
    // rectangle must match a plain one.
    r.fill_opacity = nan;
    r.stroke_opacity = inf;
    EXPECT_EQ(converted({r, red_rect()}), converted({red_rect(), red_rect()}));
}

TEST(SvgShapes, CharactersXmlCannotHoldBecomeReplacementCharacters) {
    TwoText t;
    // NUL, vertical tab, unit separator, U+FFFE, U+FFFF, a lone lead byte, an
    // encoded surrogate and an overlong "/" are replaced; tab, line feed,
    // carriage return and other characters stay.
    const char raw[] = "a\0b\x0b\x1f|\xEF\xBF\xBE\xEF\xBF\xBF|\xC3|\xED\xA0\x80|\xC0\xAF|\t\n\r\xC3\xA9\xF0\x9D\x84\x9E";
    // The explicit length keeps the embedded NUL and drops only the terminator; building the
    // string from the pointer alone would stop after "a".
    t.text = std::string(raw, sizeof raw - 1);
    t.font_family = std::string("f\0", 2);
    const std::string r = "\xEF\xBF\xBD";
    // A well-formed character that XML forbids gives one replacement, so U+FFFE and U+FFFF give
    // two in total. Malformed input gives one per byte: three for the encoded surrogate, two for
    // the overlong slash. The font family shows that attributes follow the same rule.
    EXPECT_EQ(converted({t}),
              "<text dominant-baseline=\"alphabetic\" fill=\"rgb(0, 0, 0)\" font-family=\"f" + r +
                  "\" font-size=\"12\" font-style=\"normal\" font-weight=\"normal\" opacity=\"1\" "
                  "text-anchor=\"start\" x=\"0\" y=\"0\">a" + r + "b" + r + r + "|" + r + r + "|" + r + "|" + r + r + r +
                  "|" + r + r + "|\t\n\r\xC3\xA9\xF0\x9D\x84\x9E</text>");
}

TEST(SvgContextTest, EmptyListLeavesGroupUnchanged) {
    SvgContext ctx = vector_output::make_context(5, 5);
    svg::update_svg(ctx, {TwoLine{}});
    const std::string before = svg::write(ctx.group);
    svg::update_svg(ctx, {});
    // Passing no elements must add nothing and must not reset the group, so the earlier line and
    // the size attributes remain.
    EXPECT_EQ(svg::write(ctx.group), before);
    EXPECT_EQ(ctx.group.attributes.at("width"), "5");
}

TEST(SvgContextTest, ClipPathRegistry) {
    SvgContext ctx = fresh_context();
    const TwoClipRect r1{0, 0, 10, 10};
    // It differs from r1 by one unit of height, enough to need its own clip path.
    const TwoClipRect r2{0, 0, 10, 11};
    // Groups a and b share one rectangle: one clip path, named after the first.
    svg::update_svg(ctx, {clipped_group("a", r1), clipped_group("b", r1)});
    ASSERT_EQ(ctx.clip_paths.size(), 1u);
    EXPECT_EQ(ctx.clip_paths[0].attributes.at("id"), "a_clip_path");
    EXPECT_EQ(ctx.group.children[0].attributes.at("clip-path"), "url(#a_clip_path)");
    EXPECT_EQ(ctx.group.children[1].attributes.at("clip-path"), "url(#a_clip_path)");
    // Groups without id count from 1; the registry spans update_svg calls.
    svg::update_svg(ctx, {clipped_group(std::nullopt, r2)});
    svg::update_svg(ctx, {clipped_group(std::nullopt, {1, 0, 10, 10}), clipped_group(std::nullopt, r1)});
    ASSERT_EQ(ctx.clip_paths.size(), 3u);
    EXPECT_EQ(ctx.clip_paths[1].attributes.at("id"), "clipPath1");
    EXPECT_EQ(ctx.clip_paths[2].attributes.at("id"), "clipPath2");
    // Child 4 has no id of its own and reuses r1's entry, taking the name set by group a. The
    // registry therefore stays at three.
    EXPECT_EQ(ctx.group.children[4].attributes.at("clip-path"), "url(#a_clip_path)");
    // The counter stands one past the last generated name, clipPath2.
    EXPECT_EQ(ctx.clip_path_counter, 3u);
    // -0 and 0 are different rectangles; an empty id gives "_clip_path";
    // ids need not be unique.
    svg::update_svg(ctx, {clipped_group("", {-0.0, 0, 10, 10}), clipped_group("a", {5, 5, 5, 5})});
    // Negative zero equals zero under ==, so rectangles have to be matched more strictly than
    // that. An empty id still counts as an id and does not fall back to a generated name.
    ASSERT_EQ(ctx.clip_paths.size(), 5u);
    EXPECT_EQ(ctx.clip_paths[3].attributes.at("id"), "_clip_path");
    EXPECT_EQ(ctx.clip_paths[4].attributes.at("id"), "a_clip_path");
}

TEST(SvgContextTest, NestedGroupsRegisterOuterFirstAndReuse) {
    SvgContext ctx = fresh_context();
    const TwoClipRect outer{0, 0, 4, 4};
    // Its rectangle equals the parent's, so its own id is never used and no inner_clip_path
    // appears.
    TwoGroup inner_same = clipped_group("inner", outer);
    TwoGroup inner_other = clipped_group(std::nullopt, {1, 1, 2, 2});
    svg::update_svg(ctx, {clipped_group("outer", outer, {inner_same, inner_other})});
    // The parent is registered before its children are visited; otherwise the shared entry would
    // be named after inner.
    ASSERT_EQ(ctx.clip_paths.size(), 2u);
    EXPECT_EQ(ctx.clip_paths[0].attributes.at("id"), "outer_clip_path");
    EXPECT_EQ(ctx.clip_paths[1].attributes.at("id"), "clipPath1");
    EXPECT_EQ(svg::write(ctx.group.children[0]),
              "<g clip-path=\"url(#outer_clip_path)\">\n<g clip-path=\"url(#outer_clip_path)\"/>\n"
              "<g clip-path=\"url(#clipPath1)\"/>\n</g>");
}

TEST(SvgNode, SettingAnAttributeAgainReplacesIt) {
    Node n = Node::element("e");
    // set returns the node, so calls can be chained. The second "b" overwrites the first, and the
    // output is sorted by name, not by the order of setting.
    n.set("b", "1").set("a", "2").set("b", "3");
    n.append(Node::text("t<"));
    n.append(Node::element("c"));
    n.append(Node::text("\"u\""));
    // Text children are inline; element children start on a new line.
    EXPECT_EQ(svg::write(n), "<e a=\"2\" b=\"3\">t&lt;\n<c/>\"u\"</e>");
}
