// See store_recovery.h.
#include "shell/store_recovery.h"

#include <string>
#include <vector>

#include "core/utf8.h"

namespace tessel::shell {

namespace {

using Json = nlohmann::ordered_json;

// Builds the values the parser reads as a stack of open containers; where the parser stops, the containers that
// are still open hold exactly the members and elements that were read whole.
class Salvage : public nlohmann::json_sax<Json> {
public:
    std::vector<Json> open;         // the open containers, outermost first
    std::vector<std::string> keys;  // per open object: the key of the member being read

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return put(nullptr); }
    bool start_object(std::size_t) override { return begin(Json::object()); }
    bool start_array(std::size_t) override { return begin(Json::array()); }
    bool key(string_t& k) override {
        keys.back() = std::move(k);
        return true;
    }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool begin(Json container) {
        open.push_back(std::move(container));
        keys.emplace_back();
        return true;
    }
    bool end() {
        Json done = std::move(open.back());
        open.pop_back();
        keys.pop_back();
        if (open.empty()) {
            open.push_back(std::move(done));  // the whole root stays as the outermost container
            keys.emplace_back();
            return true;
        }
        return put(std::move(done));
    }
    bool put(Json value) {
        if (open.empty()) return true;  // a scalar root holds no entries
        Json& into = open.back();
        if (into.is_object()) into[keys.back()] = std::move(value);
        else into.push_back(std::move(value));
        return true;
    }
};

void take_members(const Json& object, Json& out) {
    for (auto it = object.begin(); it != object.end(); ++it) out[it.key()] = it.value();
}

}  // namespace

Json recover_store_entries(std::string_view bytes) {
    const std::string text = utf8_lossy(bytes);
    Salvage salvage;
    Json::sax_parse(text, &salvage, nlohmann::detail::input_format_t::json, false);
    Json out = Json::object();
    if (salvage.open.empty()) return out;
    const Json& root = salvage.open.front();
    if (root.is_object()) return root;
    if (root.is_array()) {
        for (const Json& element : root)
            if (element.is_object()) take_members(element, out);
        // An object of the array that was being read when the text ended: its whole members count too.
        if (salvage.open.size() > 1 && salvage.open[1].is_object()) take_members(salvage.open[1], out);
    }
    return out;
}

}  // namespace tessel::shell
