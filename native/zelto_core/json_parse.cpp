#include "zelto_core/json_parse.hpp"

namespace zelto::json {

std::variant<Json, ParseFailure> parse_bounded(std::string_view text) {
    // The parser reports how many arrays and objects enclose each one it
    // starts.  Past the bound every value is dropped as it is read, so the
    // rest of the text is only scanned.
    bool too_deep = false;
    const Json::parser_callback_t within_bound = [&too_deep](int enclosing, Json::parse_event_t event, Json&) {
        if (too_deep) return false;
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(enclosing) >= kMaxNesting)
            too_deep = true;
        return !too_deep;
    };
    Json doc = Json::parse(text.begin(), text.end(), within_bound, /*allow_exceptions=*/false);
    if (too_deep) return ParseFailure::TooDeep;
    if (doc.is_discarded()) return ParseFailure::Invalid;
    return doc;
}

}  // namespace zelto::json
