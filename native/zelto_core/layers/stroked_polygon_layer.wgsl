// Polygon outlines: one instanced seven-vertex strip per ring edge.  Each
// end of the edge's quad is the miter corner shared with the neighbouring
// edge, so the quads of a ring meet without gaps; where the miter would reach
// beyond the miter limit (decided on the CPU, `bevels`) it ends square, and
// the strip's last three vertices add the bevel triangle on the outside of
// the join at the edge's target end (where the join is mitred they collapse
// onto one point and cover nothing).

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{axis_image_length}}

{{stroked_layer_common}}

struct SegmentEntry {
    ring_start: u32,
    ring_end: u32,
    local_idx: u32,
    poly_index: u32,
    // Whether the join is bevelled at the edge's source (bit 0) and target
    // (bit 1): its miter reaches beyond the limit of 4 half widths, measured
    // in f64 on the CPU as an SVG viewer measures it.
    bevels: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) poly_index: u32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(1) var points: texture_2d<{{points_dtype}}>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const QUAD = array<vec2<f32>, 4>(
    vec2<f32>(-1.0, -1.0),
    vec2<f32>(1.0, -1.0),
    vec2<f32>(-1.0, 1.0),
    vec2<f32>(1.0, 1.0),
);

fn load_point(idx: u32) -> vec2<f32> {
    let w = textureDimensions(points).x;
    let x = f32(textureLoad(points, flat_texel_coord(2u * idx, w), 0).r);
    let y = f32(textureLoad(points, flat_texel_coord(2u * idx + 1u, w), 0).r);
    return vec2<f32>(x, y);
}

// The corner at `curr` on one side of the stroke between the edges
// prev -> curr and curr -> next, for the quad of the edge `own` names (0:
// prev -> curr, 1: curr -> next).  Where the join is bevelled (`bevel`: the
// miter would reach beyond 4 half widths, a corner sharper than about 29
// degrees, as an SVG viewer's default stroke-miterlimit of 4 decides), the
// quad ends square across its own edge, so the join is bevelled as the SVG's
// is; a miter clamped along the bisector instead would put the corner near
// the edge's own line and narrow the stroke along the whole edge.
fn miter_corner_px(prev: vec2<f32>, curr: vec2<f32>, next: vec2<f32>, side: f32, half: f32, own: u32,
                   bevel: bool) -> vec2<f32> {
    let a = curr - prev;
    let la = length(a);
    let b = next - curr;
    let lb = length(b);
    if (la < 0.5 && lb < 0.5) {
        return curr;
    }
    if (la < 0.5) {
        let d = b / lb;
        return curr + side * vec2<f32>(-d.y, d.x) * half;
    }
    if (lb < 0.5) {
        let d = a / la;
        return curr + side * vec2<f32>(-d.y, d.x) * half;
    }
    let perp_a = vec2<f32>(-a.y, a.x) / la;
    let perp_b = vec2<f32>(-b.y, b.x) / lb;
    let square = select(perp_a, perp_b, own == 1u);
    let m = perp_a + perp_b;
    let lm = length(m);
    if (lm < 1e-6) {
        return curr + side * square * half;
    }
    let dir = m / lm;
    let sin_half = dot(dir, perp_b);
    if (bevel) {
        return curr + side * square * half;
    }
    return curr + side * dir * (half / sin_half);
}

// Whether the join at `curr` is bevelled: both edges at least half a pixel
// long, not a hairpin (the same tests, in the same arithmetic, as
// miter_corner_px), and `bevel`.
fn is_bevelled(prev: vec2<f32>, curr: vec2<f32>, next: vec2<f32>, bevel: bool) -> bool {
    let a = curr - prev;
    let la = length(a);
    let b = next - curr;
    let lb = length(b);
    if (la < 0.5 || lb < 0.5) {
        return false;
    }
    let perp_a = vec2<f32>(-a.y, a.x) / la;
    let perp_b = vec2<f32>(-b.y, b.x) / lb;
    let m = perp_a + perp_b;
    let lm = length(m);
    if (lm < 1e-6) {
        return false;
    }
    return bevel;
}

@vertex
fn vs_main(@builtin(instance_index) e: u32, @builtin(vertex_index) v: u32) -> VSOut {
    let seg = segments[e];
    let ring_size = seg.ring_end - seg.ring_start + 1u;
    let li = seg.local_idx;
    let prev = project_to_px(load_point(seg.ring_start + (li + ring_size - 1u) % ring_size));
    let src = project_to_px(load_point(seg.ring_start + li));
    let dst = project_to_px(load_point(seg.ring_start + (li + 1u) % ring_size));
    let next = project_to_px(load_point(seg.ring_start + (li + 2u) % ring_size));

    let half = stroke_width_px(seg.poly_index) * 0.5;

    // The side outside the turn at the target end (left of the edge is +1)
    // is the one of vertex 3, so that vertices 3 to 6 are its outer corner,
    // the corner again, the join's centre and the next edge's outer corner:
    // the triangles (2, 3, 4) and (3, 4, 5) cover nothing and (4, 5, 6) is
    // the bevel.  Without a bevel, vertices 4 to 6 repeat vertex 3.
    let b = next - dst;
    let a = dst - src;
    let at_src = (seg.bevels & 1u) != 0u;
    let at_dst = (seg.bevels & 2u) != 0u;
    let bevel = is_bevelled(src, dst, next, at_dst);
    let outer = select(1.0, -1.0, a.x * b.y - a.y * b.x > 0.0);
    let flip = select(1.0, outer, bevel);
    var px: vec2<f32>;
    if (v < 4u) {
        let corner = QUAD[v];
        let side = corner.y * flip;
        if (corner.x < 0.0) {
            px = miter_corner_px(prev, src, dst, side, half, 1u, at_src);
        } else {
            px = miter_corner_px(src, dst, next, side, half, 0u, at_dst);
        }
    } else if (bevel && v == 5u) {
        px = dst;
    } else if (bevel && v == 6u) {
        px = miter_corner_px(src, dst, next, flip, half, 1u, at_dst);
    } else {
        px = miter_corner_px(src, dst, next, flip, half, 0u, at_dst);
    }

    var out: VSOut;
    out.position = in_draw_area(vec4<f32>(px_to_ndc(px), 0.0, 1.0));
    out.poly_index = seg.poly_index;
    return out;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    let k = vin.poly_index;
    if (!is_filtered_in(k)) {
        discard;
    }
    var out: FSOut;
    out.color = stroke_color(k);
    return out;
}

{{draw_area}}
