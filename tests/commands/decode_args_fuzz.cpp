// libFuzzer target: any bytes as a developer-protocol call, through the call-text limits and the argument decoding
// of every command. Every outcome must be decoded arguments or one error text with the fixed framing that names a
// key the command declares; crashes, hangs and broken framing are findings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/command_catalogue.h"
#include "commands/decode_args.h"
#include "commands/transport/call_text.h"

namespace {

using namespace tessel::commands;

void require(bool condition) {
    if (!condition) std::abort();
}

void decode_with_every_command(const CallBody& body) {
    for (const CommandSpec& spec : command_catalogue()) {
        auto args = decode_args(spec, body);
        if (args) {
            require(args->size() == spec.args.size());
            continue;
        }
        bool framed = false;
        for (const ArgSpec& arg : spec.args) {
            const std::string prefix = "invalid args `" + std::string(arg.key) + "` for command `" + std::string(spec.name) + "`: ";
            framed = framed || (args.error().rfind(prefix, 0) == 0 && args.error().size() > prefix.size());
        }
        require(framed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    decode_with_every_command(RawBytes{std::string(text)});
    auto call = parse_call_text(text);
    if (!call) {
        require(!call.error().empty());
        return 0;
    }
    decode_with_every_command(*call);
    if (call->is_object())
        if (const auto args = call->find("args"); args != call->end()) decode_with_every_command(*args);
    return 0;
}
