// graph-check: reads one pipeline graph document on standard input and validates it as a start would.
// Prints the runtime graph as JSON and exits 0, or prints the text the user would read and exits 1.
// `graph-check --effect-params` instead prints the effect parameter tables (the front-end's table is made from them).
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/json_parse.h"
#include "graph/build_runtime_graph.h"
#include "graph/graph_spec.h"
#include "effect_params_json.h"
#include "runtime_graph_json.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--effect-params") {
        std::cout << tessel::effect_params_to_json().dump(2) << '\n';
        return 0;
    }
    if (argc > 1) {
        std::cerr << "usage: graph-check < graph.json\n       graph-check --effect-params\n";
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

    auto document = tessel::parse_json(text);
    if (!document) {
        std::cerr << document.error() << '\n';
        return 1;
    }
    auto graph = tessel::read_graph_spec(*document);
    if (!graph) {
        std::cerr << graph.error() << '\n';
        return 1;
    }
    auto runtime = tessel::build_runtime_graph(*graph, {});
    if (!runtime) {
        std::cerr << runtime.error().display() << '\n';
        return 1;
    }
    // Texts come from a parsed document and are valid UTF-8; replacing keeps the dump total anyway.
    std::cout << tessel::runtime_graph_to_json(*runtime).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
    return 0;
}
