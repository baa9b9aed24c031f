// libFuzzer target: any text through the debug bundle's text redaction, and secrets of every spelling planted in
// the middle of it (set apart by a space on each side). No planted secret may survive whatever surrounds it;
// crashes and hangs are findings too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/debug_bundle.h"

namespace {

constexpr std::string_view SECRET = "Zq9SecretVal7x2Kp";

// Each form holds SECRET once; "@" stands for it.
constexpr std::string_view FORMS[] = {
    "token=@",
    "password=@",
    "passwordHash=@",
    "api_key=@",
    "client_secret=@",
    "password: @",
    "Authorization: Bearer @",
    "Bearer @",
    "Bearer \"@\"",
    "bearer @%21!x",
    "{\"password\":\"@\"}",
    "{ \"api_key\" : \"@\" }",
    "{\"pwd\":@}",
    "{\\\"secret\\\":\\\"@\\\"}",
    "Cookie: session=@",
    "Cookie: theme=dark; sid=@",
    "auth=@",
    "session=@",
    "credentials: @",
    "secret='@'",
    "eyJhbGciOiJIUzI1NiJ9.@.c2ln",
    "https://hooks.example.com/services/T0/B0/@",
    "https://api.example/v1/@/status",
    "ftp://bob:@@files.example/x",
    "wss://signal.example/ws?key=@",
    "-----BEGIN PRIVATE KEY-----\n@\n-----END PRIVATE KEY-----",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)tessel::commands::redact_text(input);
    if (input.find(SECRET) != std::string_view::npos) return 0;  // the input itself shows it
    const std::string_view before = input.substr(0, size / 2);
    const std::string_view after = input.substr(size / 2);
    for (const std::string_view form : FORMS) {
        std::string planted(form);
        planted.replace(planted.find('@'), 1, SECRET);
        const std::string text = std::string(before) + " " + planted + " " + std::string(after);
        if (tessel::commands::redact_text(text).find(SECRET) != std::string::npos) std::abort();
    }
    return 0;
}
