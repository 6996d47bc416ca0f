// Reductions of one numeric array, uploaded as a single-channel data texture,
// over two sets of elements at once: the background (elements that pass every
// filtering criterion) and the foreground (background elements that also pass
// every selection criterion).
//
// main_scalar writes one partial result per workgroup (see the output layout
// below); main_histogram counts into one pair of histograms shared by every
// workgroup and every dispatch of a request.

const WORKGROUP_SIZE: u32 = 64u;
const MAX_HISTOGRAM_BINS: u32 = 256u;

const MODE_MIN: u32 = 0u;
const MODE_MAX: u32 = 1u;
const MODE_SUM: u32 = 2u;
const MODE_EXTENT: u32 = 3u;
const MODE_HISTOGRAM: u32 = 4u;
const MODE_COUNT: u32 = 5u;
const MODE_MEAN: u32 = 6u;
// Extent over the finite values only.
const MODE_FINITE_EXTENT: u32 = 7u;

struct ReduceUniforms {
    mode: u32,
    // Elements handled by this dispatch.
    num_elements: u32,
    // Histogram only: bin count and the binned range [data_min, data_max].
    num_bins: u32,
    data_min: f32,
    data_max: f32,
    // Index, in the whole array, of this dispatch's first element.
    base_offset: u32,
};

@group(0) @binding(0) var<uniform> uniforms: ReduceUniforms;
@group(0) @binding(1) var input: texture_2d<{{input_dtype}}>;
// Scalar modes, per workgroup w:
//   Min, Max, Sum, Count: [2w] background, [2w + 1] foreground;
//   Extent, FiniteExtent: [4w..4w + 3] background min, max, foreground min, max;
//   Mean:   [4w..4w + 3] background sum, count, foreground sum, count.
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
// Histogram: [b] background bin b, [num_bins + b] foreground bin b.
@group(0) @binding(3) var<storage, read_write> output_hist: array<atomic<u32>>;

{{flat_texel_coord}}

{{filtering_wgsl}}

{{selection_wgsl}}

// Primary and secondary accumulators of the background and the foreground.
var<workgroup> shared_bg_a: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_bg_b: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_fg_a: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_fg_b: array<f32, WORKGROUP_SIZE>;

// Per-workgroup histograms, cleared by main_histogram before counting.
var<workgroup> local_hist_bg: array<atomic<u32>, MAX_HISTOGRAM_BINS>;
var<workgroup> local_hist_fg: array<atomic<u32>, MAX_HISTOGRAM_BINS>;

// The largest finite f32 and its negative stand in for the infinities.
fn pos_inf() -> f32 {
    return 0x1.fffffep+127f;
}

fn neg_inf() -> f32 {
    return -0x1.fffffep+127f;
}

// Tested on the bits, so that no optimisation can assume NaN away.
fn is_nan(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

fn is_finite(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) < 0x7f800000u;
}

fn is_extent(mode: u32) -> bool {
    return mode == MODE_EXTENT || mode == MODE_FINITE_EXTENT;
}

// Minimum and maximum that return the other operand when one is NaN.
fn min_skip_nan(x: f32, y: f32) -> f32 {
    if (is_nan(x)) {
        return y;
    }
    if (is_nan(y)) {
        return x;
    }
    return min(x, y);
}

fn max_skip_nan(x: f32, y: f32) -> f32 {
    if (is_nan(x)) {
        return y;
    }
    if (is_nan(y)) {
        return x;
    }
    return max(x, y);
}

fn identity_a(mode: u32) -> f32 {
    switch mode {
        case MODE_MIN, MODE_EXTENT, MODE_FINITE_EXTENT: {
            return pos_inf();
        }
        case MODE_MAX: {
            return neg_inf();
        }
        default: {
            return 0.0;
        }
    }
}

fn identity_b(mode: u32) -> f32 {
    if (is_extent(mode)) {
        return neg_inf();
    }
    return 0.0;
}

fn load_a(mode: u32, v: f32) -> f32 {
    if (mode == MODE_COUNT) {
        return 1.0;
    }
    return v;
}

fn load_b(mode: u32, v: f32) -> f32 {
    switch mode {
        case MODE_EXTENT, MODE_FINITE_EXTENT: {
            return v;
        }
        case MODE_MEAN: {
            return 1.0;
        }
        default: {
            return 0.0;
        }
    }
}

fn combine_a(mode: u32, x: f32, y: f32) -> f32 {
    switch mode {
        case MODE_MIN, MODE_EXTENT, MODE_FINITE_EXTENT: {
            return min_skip_nan(x, y);
        }
        case MODE_MAX: {
            return max_skip_nan(x, y);
        }
        default: {
            return x + y;
        }
    }
}

fn combine_b(mode: u32, x: f32, y: f32) -> f32 {
    if (is_extent(mode)) {
        return max_skip_nan(x, y);
    }
    return x + y;
}

// Element flat_index of the array, widened to f32.
fn load_input(flat_index: u32) -> f32 {
    let width = textureDimensions(input).x;
    let coord = flat_texel_coord(flat_index, width);
    return f32(textureLoad(input, coord, 0).x);
}

@compute @workgroup_size(WORKGROUP_SIZE, 1, 1)
fn main_scalar(
    @builtin(local_invocation_id) local_id: vec3<u32>,
    @builtin(global_invocation_id) global_id: vec3<u32>,
    @builtin(workgroup_id) workgroup_id: vec3<u32>,
) {
    let mode = uniforms.mode;
    let lid = local_id.x;
    let gid = global_id.x;
    let wid = workgroup_id.x;
    let flat_index = uniforms.base_offset + gid;

    var in_bg = false;
    if (gid < uniforms.num_elements) {
        in_bg = is_filtered_in(flat_index);
    }
    var in_fg = false;
    if (in_bg) {
        in_fg = is_selected_in(flat_index);
    }

    var bg_a = identity_a(mode);
    var bg_b = identity_b(mode);
    var fg_a = bg_a;
    var fg_b = bg_b;
    if (in_bg) {
        let v = load_input(flat_index);
        // A finite extent leaves infinities and NaN out: their lanes keep
        // the identities.
        if (mode != MODE_FINITE_EXTENT || is_finite(v)) {
            bg_a = load_a(mode, v);
            bg_b = load_b(mode, v);
            if (in_fg) {
                fg_a = bg_a;
                fg_b = bg_b;
            }
        }
    }
    shared_bg_a[lid] = bg_a;
    shared_bg_b[lid] = bg_b;
    shared_fg_a[lid] = fg_a;
    shared_fg_b[lid] = fg_b;
    workgroupBarrier();

    for (var stride = WORKGROUP_SIZE / 2u; stride > 0u; stride = stride / 2u) {
        if (lid < stride) {
            shared_bg_a[lid] = combine_a(mode, shared_bg_a[lid], shared_bg_a[lid + stride]);
            shared_bg_b[lid] = combine_b(mode, shared_bg_b[lid], shared_bg_b[lid + stride]);
            shared_fg_a[lid] = combine_a(mode, shared_fg_a[lid], shared_fg_a[lid + stride]);
            shared_fg_b[lid] = combine_b(mode, shared_fg_b[lid], shared_fg_b[lid + stride]);
        }
        workgroupBarrier();
    }

    if (lid == 0u) {
        if (is_extent(mode) || mode == MODE_MEAN) {
            output[4u * wid] = shared_bg_a[0];
            output[4u * wid + 1u] = shared_bg_b[0];
            output[4u * wid + 2u] = shared_fg_a[0];
            output[4u * wid + 3u] = shared_fg_b[0];
        } else {
            output[2u * wid] = shared_bg_a[0];
            output[2u * wid + 1u] = shared_fg_a[0];
        }
    }
}

@compute @workgroup_size(WORKGROUP_SIZE, 1, 1)
fn main_histogram(
    @builtin(local_invocation_id) local_id: vec3<u32>,
    @builtin(global_invocation_id) global_id: vec3<u32>,
) {
    let lid = local_id.x;
    let gid = global_id.x;
    let num_bins = uniforms.num_bins;
    let flat_index = uniforms.base_offset + gid;
    let data_min = uniforms.data_min;
    let data_max = uniforms.data_max;
    let data_range = data_max - data_min;
    // Finite ends too far apart for their difference to be an f32: values
    // are measured in halves (halving is exact), so that the bins stay apart.
    var scale = 1.0;
    if (!is_finite(data_range) && !is_nan(data_range) && is_finite(data_min) && is_finite(data_max)) {
        scale = 0.5;
    }
    let scaled_min = data_min * scale;
    let scaled_range = data_max * scale - scaled_min;

    // Workgroup memory is meant to start zeroed, but not every implementation
    // honours that (lavapipe keeps what the previous dispatch left there).
    for (var b = lid; b < MAX_HISTOGRAM_BINS; b = b + WORKGROUP_SIZE) {
        atomicStore(&local_hist_bg[b], 0u);
        atomicStore(&local_hist_fg[b], 0u);
    }
    workgroupBarrier();

    if (gid < uniforms.num_elements && is_filtered_in(flat_index)) {
        let val = load_input(flat_index);
        // A NaN value has no bin: no histogram counts it.
        if (!is_nan(val)) {
            var bin = 0u;
            if (!(data_range <= 0.0)) {
                let t = (val * scale - scaled_min) / scaled_range;
                let scaled = t * f32(num_bins);
                // A NaN position goes to bin 0, like the CPU path; infinities clamp.
                if (!is_nan(scaled)) {
                    bin = u32(clamp(scaled, 0.0, f32(num_bins - 1u)));
                }
            }
            // num_bins never exceeds MAX_HISTOGRAM_BINS (the host checks it).
            bin = min(bin, MAX_HISTOGRAM_BINS - 1u);
            atomicAdd(&local_hist_bg[bin], 1u);
            if (is_selected_in(flat_index)) {
                atomicAdd(&local_hist_fg[bin], 1u);
            }
        }
    }
    workgroupBarrier();

    for (var b = lid; b < num_bins; b = b + WORKGROUP_SIZE) {
        let bg = atomicLoad(&local_hist_bg[b]);
        if (bg != 0u) {
            atomicAdd(&output_hist[b], bg);
        }
        let fg = atomicLoad(&local_hist_fg[b]);
        if (fg != 0u) {
            atomicAdd(&output_hist[num_bins + b], fg);
        }
    }
}
