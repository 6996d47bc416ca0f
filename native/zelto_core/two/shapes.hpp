// Shapes that layers hand to the SVG output: rectangles, circles, lines,
// paths, texts, images and groups of them.  Coordinates, sizes, opacities and
// angles are 64-bit floats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelto::two {

struct TwoColor {
    enum class Kind : std::uint8_t { Rgb, Rgba };
    Kind kind = Kind::Rgb;
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint8_t a = 255;  // alpha on a 0-255 scale; used by Rgba only

    static TwoColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {Kind::Rgb, r, g, b, 255};
    }
    static TwoColor rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        return {Kind::Rgba, r, g, b, a};
    }

    // "rgb(200, 200, 200)", or "rgba(0, 0, 0, 0.2000)" with the alpha as a / 255
    // to four decimal places.
    std::string to_string() const;

    bool operator==(const TwoColor&) const = default;
};

enum class TwoTextAnchor : std::uint8_t { Start = 0, Middle = 1, End = 2 };
enum class TwoTextBaseline : std::uint8_t { Alphabetic = 0, Top = 1, Middle = 2, Bottom = 3 };

struct TwoText {
    std::string text;
    double x = 0.0;
    double y = 0.0;
    double font_size = 12.0;
    std::string font_family = "Helvetica,Nimbus Sans,sans-serif";
    std::string font_weight = "normal";
    std::string font_style = "normal";
    TwoColor fill = TwoColor::rgb(0, 0, 0);
    double opacity = 1.0;
    TwoTextAnchor anchor = TwoTextAnchor::Start;
    TwoTextBaseline baseline = TwoTextBaseline::Alphabetic;
    std::optional<double> rotation;  // degrees, about (x, y)
};

struct TwoRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    std::optional<TwoColor> fill;
    double fill_opacity = 1.0;
    std::optional<TwoColor> stroke;
    double stroke_width = 1.0;
    double stroke_opacity = 1.0;
    double opacity = 1.0;
    std::optional<double> rotation;  // radians, about the centre
};

struct TwoCircle {
    double cx = 0.0;
    double cy = 0.0;
    double r = 0.0;
    std::optional<TwoColor> fill;
    double fill_opacity = 1.0;
    std::optional<TwoColor> stroke;
    double stroke_width = 1.0;
    double stroke_opacity = 1.0;
    double opacity = 1.0;
};

struct TwoLine {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    std::optional<TwoColor> stroke;
    double stroke_width = 1.0;
    double opacity = 1.0;
};

struct TwoPath {
    std::string d;
    std::optional<TwoColor> fill;
    double fill_opacity = 1.0;
    std::optional<TwoColor> stroke;
    double stroke_width = 1.0;
    double stroke_opacity = 1.0;
    std::optional<std::string> stroke_linejoin;
    std::optional<std::string> stroke_linecap;
    double opacity = 1.0;
};

struct TwoImage {
    std::string href;
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    double opacity = 1.0;
    bool pixelated = false;
};

struct TwoClipRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

struct TwoElement;

struct TwoGroup {
    std::vector<TwoElement> children;
    std::optional<std::pair<double, double>> translate;
    std::optional<std::pair<double, double>> scale;
    // An affine map (a, b, c, d, e, f) written as matrix(a,b,c,d,e,f) after
    // translate and scale.
    std::optional<std::array<double, 6>> matrix;
    std::optional<TwoClipRect> clip_rect;
    std::optional<std::string> id;
};

// One shape; the alternatives are in the order Rect, Circle, Line, Path,
// Text, Group, Image.
struct TwoElement {
    using Shape = std::variant<TwoRect, TwoCircle, TwoLine, TwoPath, TwoText, TwoGroup, TwoImage>;
    Shape shape;

    TwoElement(TwoRect v) : shape(std::move(v)) {}
    TwoElement(TwoCircle v) : shape(std::move(v)) {}
    TwoElement(TwoLine v) : shape(std::move(v)) {}
    TwoElement(TwoPath v) : shape(std::move(v)) {}
    TwoElement(TwoText v) : shape(std::move(v)) {}
    TwoElement(TwoGroup v) : shape(std::move(v)) {}
    TwoElement(TwoImage v) : shape(std::move(v)) {}
};

}  // namespace zelto::two
