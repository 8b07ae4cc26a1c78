#pragma once

#include "analysis/Spectrum.h"

#include <optional>

namespace quorvin
{

/** A weak partial fitted beside a louder one (see fitPartialBesideLouder). */
struct PartialBesideLouder
{
    /** The weak partial's frequency. */
    double hz = 0.0;

    /** The magnitude the weak partial would peak at alone, in the spectrum's scale. */
    double level = 0.0;

    /** The same for the louder partial. */
    double louderLevel = 0.0;

    /** What the fit with the weak partial leaves unexplained over what the louder partial alone
        leaves, 0..1: near 1 when the weak partial adds nothing. */
    double residualShare = 1.0;

    /** True when the best frequency found is an end of the range searched. */
    bool atEndOfSearch = false;
};

/** Half the width of the main lobe of the spectrum's window, in Hz: a partial's peak spreads
    this far on each side of it; 0 for an empty spectrum. */
double mainLobeHalfWidthHz (const Spectrum& spectrum) noexcept;

/** Fits the complex bins around a louder partial near `louderHz` and a weak one somewhere from
    `lowHz` to `highHz`, which may lie within the louder one's main lobe, where it has no peak of
    its own. Each partial is the window's kernel with a complex amplitude found by linear least
    squares; the louder one also gets its kernel's slope, which takes up a few hertz of error in
    `louderHz` and an amplitude that rises or falls across the window (a decaying partial's
    spectrum is lopsided). The weak partial's frequency is searched on a half-bin grid and refined
    between its points, never nearer the louder partial than 0.7 of the lobe's half-width (two
    partials closer than that cannot be told from one changing partial). The bins fitted reach 0.8
    of the half-width beyond both, no closer together than a quarter of the half-width. Nothing
    when no frequency is left to search, the bins fitted leave the spectrum or are too many (over
    192), the fit is singular, or the louder partial alone leaves less unexplained than half of
    what a weak partial of `leastLevel` (in the spectrum's scale) would leave: the search, the
    costly part, could find nothing that loud. Allocates nothing. */
std::optional<PartialBesideLouder> fitPartialBesideLouder (const Spectrum& spectrum, double louderHz, double lowHz, double highHz, double leastLevel = 0.0) noexcept;

/** As fitPartialBesideLouder, for a weak partial from `lowHz` to `highHz` between two louder ones
    near `lowerHz` and `upperHz` (each with its kernel's slope), whose main lobes may both cover it:
    the bins fitted reach 0.8 of the half-width beyond both louder partials, and the search keeps
    0.5 of it from each, a best fit nearer than 0.7 of it counting as at its end (so that a weak
    partial just beyond that shows as a minimum of its own). `louderLevel` is the quieter louder
    partial's. Nothing when no frequency is left to search, the bins fitted leave the spectrum or
    are too many, the fit is singular, or the louder partials alone leave too little unexplained for
    a weak partial of `leastLevel` between them. Allocates nothing. */
std::optional<PartialBesideLouder> fitPartialBetweenLouder (const Spectrum& spectrum, double lowerHz, double upperHz, double lowHz, double highHz, double leastLevel = 0.0) noexcept;

} // namespace quorvin
