// The tiling of a multiscale image: which pyramid level suits a view, which
// chunk-sized cells of a level the view can see, and which of them lies under
// a picked point.  Pure functions in f64; they know nothing of stores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zelto_core/param_types.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::zarr::layers {

// One level of a pyramid: the size of its pixel in metres, its extent and the
// extent of its chunks, in rows (Y) and columns (X).
struct PyramidLevel {
    double scale_y = 1.0;
    double scale_x = 1.0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint32_t chunk_height = 0;
    std::uint32_t chunk_width = 0;

    bool operator==(const PyramidLevel&) const = default;
};

// One visible cell of a level's tile grid.  The grid is laid from the
// bottom-left corner of the level's pixel space (y up), so grid row ty = 0 is
// the bottom row.  World edges are in the level's physical frame with the
// origin at the array's top-left corner (y down).
struct VisibleTile {
    double x0 = 0;  // left: col_start * scale_x
    double y0 = 0;  // upper: height * scale_y - ye * scale_y
    double x1 = 0;  // right: col_end * scale_x
    double y1 = 0;  // lower: height * scale_y - ys * scale_y
    std::uint64_t col_start = 0;
    std::uint64_t col_end = 0;
    std::uint64_t row_start = 0;
    std::uint64_t row_end = 0;
    std::int32_t tx = 0;
    std::int32_t ty = 0;

    bool operator==(const VisibleTile&) const = default;
};

// The most cells one level may list for a view.  A view that would need more
// (a huge zoom-out over a level with small chunks) fails the call instead of
// building and reading millions of tiles.
inline constexpr std::uint64_t kMaxVisibleTilesPerLevel = 16384;

// What to do about a view that needs more tiles than a layer may draw: the
// end of both the tile-count and the tile-memory messages.
inline constexpr const char* kTooManyTilesAdvice =
    "zoom in, or use a multiscale with larger chunks or more levels";

// The coarsest level whose pixel has a side of at most one device pixel on
// the screen of the layer's area (`bounds`, else the view's margins), its
// sides measured along the screen whatever the camera turns or mirrors; 0
// (the finest) when none does.  With one level, 0 without looking at the
// view.
std::uint32_t select_resolution_level(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                      const std::vector<PyramidLevel>& levels);

// The cells of the level that the layer's area shows through the model matrix
// (level pixel space to data space) under any affine camera (the bounding box
// of the area's corners), bottom row first, left to right in each row.
// A cell that only touches the view's edges is not listed, although the
// edges, held in f32, map a rounding off the cell borders they lie on.
// Throws zelto::Error when the matrix is not invertible, when a chunk extent
// is zero, or when more than kMaxVisibleTilesPerLevel cells are visible.
std::vector<VisibleTile> get_visible_tiles(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                           const PyramidLevel& level, const Mat4f& model_matrix);

// The rectangle the view shows, in the level's world units [x0, y0, x1, y1]
// (y down, as VisibleTile's edges): the bounding box of the view through the
// model matrix, with the edges get_visible_tiles takes as on a pixel border
// put there, formed as the tiles' edges are, so that an edge on a cell border
// equals that cell's edge.  Throws zelto::Error when the matrix is not
// invertible.
std::array<double, 4> view_in_level_world(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                          const PyramidLevel& level, const Mat4f& model_matrix);

// The first tile under the data point (x, y), edges included.  Throws
// zelto::Error when the matrix is not invertible.
std::optional<std::size_t> pick_visible_tile(const std::vector<VisibleTile>& tiles, std::uint32_t level_height,
                                             double x, double y, const Mat4f& model_matrix);

// f64 -> i32 rounding toward zero, saturating at the range, NaN giving 0.
std::int32_t saturating_f64_to_i32(double v);

}  // namespace zelto::zarr::layers
