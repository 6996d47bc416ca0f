#include "zelto_core/text/lz_string.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zelto::text::lz_string {

namespace {

// Packs bits into 16-bit units, the first bit in the unit's highest place.
class BitWriter {
public:
    explicit BitWriter(std::u16string& out) : out_(out) {}

    void bit(std::uint32_t b) {
        val_ = (val_ << 1) | b;
        if (position_ == 15) {
            out_.push_back(static_cast<char16_t>(val_));
            position_ = 0;
            val_ = 0;
        } else {
            ++position_;
        }
    }

    // The lowest `count` bits of `value`, lowest first.
    void bits(std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bit(static_cast<std::uint32_t>(value & 1));
            value >>= 1;
        }
    }

    // Shifts in zero bits until a unit is complete; always adds at least one.
    void flush() {
        for (;;) {
            val_ <<= 1;
            if (position_ == 15) {
                out_.push_back(static_cast<char16_t>(val_));
                return;
            }
            ++position_;
        }
    }

private:
    std::u16string& out_;
    std::uint32_t val_ = 0;
    int position_ = 0;
};

}  // namespace

std::u16string compress(std::u16string_view input) {
    std::u16string out;
    BitWriter writer(out);

    // Codes 0, 1 and 2 are the markers of an 8-bit literal, a 16-bit literal
    // and the end of the stream.  Single units get their code when first seen;
    // longer phrases are known by (code of the phrase less its last unit, last
    // unit).
    constexpr std::uint64_t none = UINT64_MAX;
    std::vector<std::uint64_t> unit_code(65536, none);
    std::vector<bool> literal_pending(65536, false);
    std::unordered_map<std::uint64_t, std::uint64_t> phrase_code;
    phrase_code.reserve(input.size());

    std::uint64_t enlarge_in = 2;
    std::uint64_t dict_size = 3;
    int num_bits = 2;

    bool have_w = false;
    bool w_is_unit = false;
    char16_t w_unit = 0;
    std::uint64_t w_code = 0;

    auto count_entry = [&] {
        --enlarge_in;
        if (enlarge_in == 0) {
            enlarge_in = std::uint64_t{1} << num_bits;
            ++num_bits;
        }
    };

    // Writes the current phrase: a unit seen for the first time goes out as a
    // literal (and takes an entry of its own), anything else as its code.
    auto emit_w = [&] {
        if (w_is_unit && literal_pending[w_unit]) {
            if (w_unit < 256) {
                writer.bits(0, num_bits);
                writer.bits(w_unit, 8);
            } else {
                writer.bits(1, num_bits);
                writer.bits(w_unit, 16);
            }
            count_entry();
            literal_pending[w_unit] = false;
        } else {
            writer.bits(w_code, num_bits);
        }
        count_entry();
    };

    for (char16_t c : input) {
        if (unit_code[c] == none) {
            unit_code[c] = dict_size++;
            literal_pending[c] = true;
        }
        if (!have_w) {
            have_w = true;
            w_is_unit = true;
            w_unit = c;
            w_code = unit_code[c];
            continue;
        }
        const std::uint64_t key = (w_code << 16) | c;
        if (auto it = phrase_code.find(key); it != phrase_code.end()) {
            w_is_unit = false;
            w_code = it->second;
            continue;
        }
        emit_w();
        phrase_code.emplace(key, dict_size++);
        w_is_unit = true;
        w_unit = c;
        w_code = unit_code[c];
    }

    if (have_w) emit_w();
    writer.bits(2, num_bits);
    writer.flush();
    return out;
}

}  // namespace zelto::text::lz_string
