// Where a call was made: std::source_location where the standard library has it, and the same three facts from the
// compiler's builtins where it does not (clang 14 with libstdc++, which the fuzz builds use).
#pragma once

#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace tessel {

#if defined(__cpp_lib_source_location)
using SourceSpot = std::source_location;
#else
class SourceSpot {
public:
    // Used as a default argument, names the caller of the function that declares it (as std::source_location does).
    static constexpr SourceSpot current(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE(),
                                        std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        SourceSpot spot;
        spot.file_ = file;
        spot.line_ = line;
        spot.column_ = column;
        return spot;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};
#endif

}  // namespace tessel
