// Registration of the nine layer types that read their data from Zarr stores.
#include "zelto_core/registry.hpp"
#include "zelto_zarr/layers/adata_zarr_dot_plot_layer.hpp"
#include "zelto_zarr/layers/ome_zarr_layer.hpp"
#include "zelto_zarr/layers/ome_zarr_multiscale_layer.hpp"
#include "zelto_zarr/layers/zarr_bar_plot_layer.hpp"
#include "zelto_zarr/layers/zarr_histogram_layer.hpp"
#include "zelto_zarr/layers/zarr_point_3d_layer.hpp"
#include "zelto_zarr/layers/zarr_point_layer.hpp"

namespace zelto::plugins {

namespace {
// Nothing in this file refers to these objects by name, so their whole effect comes from being
// constructed during static initialisation. If the file ends up in a static library, a linker may
// drop an object file that nobody references, and the layers with it. Each entry pairs a name
// string with a factory, and nothing ties the two together: a string set beside another layer's
// factory still compiles.
const RegisterLayer kZarrPointLayer{"ZarrPointLayer", &zarr::layers::make_zarr_point_layer};
const RegisterLayer kZarrPoint3dLayer{"ZarrPoint3dLayer", &zarr::layers::make_zarr_point_3d_layer};
const RegisterLayer kZarrBarPlotLayer{"ZarrBarPlotLayer", &zarr::layers::make_zarr_bar_plot_layer};
const RegisterLayer kZarrHistogramLayer{"ZarrHistogramLayer", &zarr::layers::make_zarr_histogram_layer};
// Bitmap and bitmask have separate factories, each again in a multiscale form, so these four
// entries change independently.
const RegisterLayer kOmeZarrBitmapLayer{"OmeZarrBitmapLayer", &zarr::layers::make_ome_zarr_bitmap_layer};
const RegisterLayer kOmeZarrBitmaskLayer{"OmeZarrBitmaskLayer", &zarr::layers::make_ome_zarr_bitmask_layer};
const RegisterLayer kOmeZarrBitmapMultiscaleLayer{"OmeZarrBitmapMultiscaleLayer",
                                                  &zarr::layers::make_ome_zarr_bitmap_multiscale_layer};
const RegisterLayer kOmeZarrBitmaskMultiscaleLayer{"OmeZarrBitmaskMultiscaleLayer",
                                                   &zarr::layers::make_ome_zarr_bitmask_multiscale_layer};
const RegisterLayer kAdataZarrDotPlotLayer{"AdataZarrDotPlotLayer", &zarr::layers::make_adata_zarr_dot_plot_layer};
}  // namespace

}  // namespace zelto::plugins
