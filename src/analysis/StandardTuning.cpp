#include "analysis/StandardTuning.h"

#include <algorithm>
#include <array>

namespace quorvin
{
namespace
{
constexpr std::array<int, 4> fourStringBass { 28, 33, 38, 43 };
constexpr std::array<int, 5> fiveStringBass { 23, 28, 33, 38, 43 };
constexpr std::array<int, 6> sixStringBass { 23, 28, 33, 38, 43, 48 };

constexpr std::array<int, 6> sixStringGuitar { 40, 45, 50, 55, 59, 64 };
constexpr std::array<int, 7> sevenStringGuitar { 35, 40, 45, 50, 55, 59, 64 };
constexpr std::array<int, 8> eightStringGuitar { 30, 35, 40, 45, 50, 55, 59, 64 };

struct OpenStrings
{
    const int* midi;
    int count;
};

template <size_t size>
constexpr OpenStrings firstOf (const std::array<int, size>& table, int count) noexcept
{
    return { table.data(), std::clamp (count, 0, static_cast<int> (size)) };
}

constexpr OpenStrings openStringsOf (bool isBass, int stringCount) noexcept
{
    if (isBass)
    {
        if (stringCount >= 6) return firstOf (sixStringBass, 6);
        if (stringCount == 5) return firstOf (fiveStringBass, 5);
        return firstOf (fourStringBass, stringCount);
    }

    if (stringCount >= 8) return firstOf (eightStringGuitar, 8);
    if (stringCount == 7) return firstOf (sevenStringGuitar, 7);
    return firstOf (sixStringGuitar, stringCount);
}
} // namespace

std::optional<int> standardOpenString (bool isBass, int stringCount, int stringIndex) noexcept
{
    const auto strings = openStringsOf (isBass, stringCount);
    if (stringIndex < 0 || stringIndex >= strings.count)
        return std::nullopt;

    return strings.midi[stringIndex];
}

} // namespace quorvin
