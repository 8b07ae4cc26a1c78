#pragma once

#include <optional>

namespace quorvin
{

/** MIDI note of an open string in standard tuning, strings counted from the lowest (0).

    Guitars of 7 and 8 strings add a low B and F#; 5- and 6-string basses add a low B and a high
    C. A bass of more than 6 strings still has only those six, so its seventh and eighth strings,
    like any index outside the instrument, have no pitch.
*/
std::optional<int> standardOpenString (bool isBass, int stringCount, int stringIndex) noexcept;

} // namespace quorvin
