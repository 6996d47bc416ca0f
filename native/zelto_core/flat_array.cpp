#include "zelto_core/flat_array.hpp"

#include <cstring>

namespace zelto::json {

namespace {

// The subtypes that mark the binary values this module makes ("zeltoF" and
// the kind); no other source of JSON values in the engine makes binary values.
constexpr std::uint64_t kSubtypeBase = 0x7a656c746f460000ULL;
// The subtype of a big integer ("zeltoI").
constexpr std::uint64_t kBigIntegerSubtype = 0x7a656c746f490000ULL;

template <class T>
T load(const std::uint8_t* p, std::size_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}

Json signed_json(std::int64_t v) {
    return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
}

}  // namespace

bool is_flat(const Json& v) {
    if (!v.is_binary()) return false;
    const auto& b = v.get_binary();
    return b.has_subtype() && b.subtype() >= kSubtypeBase && b.subtype() <= kSubtypeBase + 3;
}

FlatKind flat_kind(const Json& v) { return static_cast<FlatKind>(v.get_binary().subtype() - kSubtypeBase); }

std::size_t flat_size(const Json& v) { return v.get_binary().size() / flat_element_size(flat_kind(v)); }

const std::uint8_t* flat_bytes(const Json& v) { return v.get_binary().data(); }

Json make_flat(FlatKind kind, FlatBytes bytes) {
    // Not Json::binary(...): it marks the value a binary before it allocates
    // the binary, and when that allocation finds no memory the half-made
    // value is destroyed as a binary without one (a failed assertion, or a
    // null pointer freed).  Made empty first, the value exists whole or not
    // at all, and the bytes move in without allocating.
    Json v(Json::value_t::binary);
    v.get_binary() = Json::binary_t(std::move(bytes), kSubtypeBase + static_cast<std::uint64_t>(kind));
    return v;
}

Json flat_element(const Json& v, std::size_t i) {
    const std::uint8_t* p = flat_bytes(v);
    switch (flat_kind(v)) {
        case FlatKind::F32: return Json(static_cast<double>(load<float>(p, i)));
        case FlatKind::F64: return Json(load<double>(p, i));
        case FlatKind::I64: return signed_json(load<std::int64_t>(p, i));
        case FlatKind::U64: return Json(load<std::uint64_t>(p, i));
    }
    return nullptr;
}

Json expand_flat(const Json& v) {
    const std::size_t n = flat_size(v);
    Json a = Json::array();
    auto& items = a.get_ref<Json::array_t&>();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(flat_element(v, i));
    return a;
}

Json make_big_integer(std::string text) {
    // Made empty first, as make_flat does.
    Json v(Json::value_t::binary);
    v.get_binary() = Json::binary_t(FlatBytes(text.begin(), text.end()), kBigIntegerSubtype);
    return v;
}

bool is_big_integer(const Json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_text(const Json& v) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
}

Json expand_flat_deep(const Json& v) {
    if (is_flat(v)) return expand_flat(v);
    if (v.is_array()) {
        Json a = Json::array();
        auto& items = a.get_ref<Json::array_t&>();
        items.reserve(v.size());
        for (const auto& e : v) items.push_back(expand_flat_deep(e));
        return a;
    }
    if (v.is_object()) {
        Json o = Json::object();
        auto& members = o.get_ref<Json::object_t&>();
        members.reserve(v.size());
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) members.emplace_back(k, expand_flat_deep(e));
        return o;
    }
    return v;
}

}  // namespace zelto::json
