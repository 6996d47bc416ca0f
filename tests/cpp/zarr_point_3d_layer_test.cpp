// The Zarr 3-D point layer: registration and construction.
#include <gtest/gtest.h>

#include "zelto_core/registry.hpp"
#include "zelto_zarr/layers/zarr_point_3d_layer.hpp"

using namespace zelto;
using zelto::zarr::layers::ZarrPoint3dLayer;

// Builds the layer by its registered name, first from an empty object to see the defaults, then
// from a positional array. The store path is not meant to exist, so construction has to succeed
// without reading from it.
TEST(ZarrPoint3dLayerConstruction, RegisteredAndBuiltWithoutReadingTheStore) {
    ViewParams v;
    StoreMap stores;
    stores.emplace("only",
                   read_store_info(Json::parse(R"({"store_type":"LocalStore","store_params":{"path":"/nowhere"}})")));
    v.stores = stores;
    // The parameters name no store; the layer takes the single entry of the map.
    LayerBox box = create_layer("ZarrPoint3dLayer", Json::object(), v);
    auto* layer = dynamic_cast<ZarrPoint3dLayer*>(box.get());
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->store_name(), "only");
    EXPECT_EQ(layer->inner(), nullptr);
    EXPECT_EQ(layer->params().point_radius, 1.0f);
    EXPECT_EQ(layer->params().point_shape_mode, zelto::layers::PointShapeMode::Circle);
    EXPECT_FALSE(layer->params().color_key);
    // Unprepared: no inner layer, no answer even to a three-dimensional coordinate.
    EXPECT_FALSE(layer->pick(1, 1, DataCoord{DataCoordThreeD{0, 0, 0}}));

    // Values are matched by position: the third is the radius, the fourth the shape, the last the
    // z key.
    LayerBox by_position =
        create_layer("ZarrPoint3dLayer", Json::parse(R"(["id", null, 2.5, "Square", null, "x", "y", "z"])"), v);
    // The reference points into the layer, so by_position must outlive it.
    const auto& p = dynamic_cast<ZarrPoint3dLayer&>(*by_position).params();
    EXPECT_EQ(p.layer_id, "id");
    EXPECT_EQ(p.point_radius, 2.5f);
    EXPECT_EQ(p.point_shape_mode, zelto::layers::PointShapeMode::Square);
    EXPECT_EQ(p.z_key, "z");
    EXPECT_FALSE(p.color_key);
}
