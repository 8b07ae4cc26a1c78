#include "analysis/OnsetDetector.h"

#include "analysis/RealTransform.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace quorvin
{
namespace
{
constexpr double frameSeconds = 0.042;        // a low E's period and more; rounded up to a power of two
constexpr int hopsPerFrame = 16;
constexpr int comparisonLag = 6;              // hops between the frames compared
constexpr double lowestBandHz = 30.0;
constexpr double highestBandHz = 12000.0;
constexpr double bandsPerOctave = 12.0;
constexpr float compression = 500.0f;         // of amplitudes, full scale = 1

constexpr int peakHopsBefore = 4;             // a peak is the largest within these hops...
constexpr int peakHopsAfter = 2;              // ...and these, which delay the report
constexpr double medianSeconds = 0.2;
constexpr float medianFactor = 2.0f;
constexpr float noveltyFloor = 4.0f;

// A string struck again at the same pitch as its note is released adds no new partial and
// little brightness, but starts every partial again at a new phase. The phase path compares each
// bin with what the two frames before it predict (the same magnitude and phase advance), counting
// only bins that grow, and takes a peak of that deviation as an attack when it stands well above
// the largest deviation of the moment before: a note's steady beating reaches its own recent
// peaks, and a glide turns the phase advance only slowly.
constexpr float phaseFactor = 3.0f;
constexpr double phasePriorSeconds = 0.15;
constexpr int phaseLeadHops = 6;              // the peak's own rise, left out of the moment before
// A phase attack also needs the level, in windows longer than a low E's period, to rise to this
// multiple of its lowest point in the moment before: a sound that stops while another rings (the
// end of a sample) turns the phase too, but does not bring a new note's level.
constexpr double phaseLevelRise = 2.5;
// A magnitude candidate where the level falls this far and does not rise is a note damped to
// silence: its end, not an attack.
constexpr double stoppedShare = 0.01;
constexpr double levelWindowSeconds = 0.025;
constexpr double levelPieceSeconds = 0.0025;
constexpr double levelBeforeSeconds = 0.08;   // of the candidate frame's end; the look-ahead follows
constexpr int maximumLevelPieces = 64;

constexpr double minimumGapSeconds = 0.09;
constexpr double searchBeforeSeconds = 0.03;  // besides the frames that saw the attack
constexpr double stepSeconds = 0.00025;       // of the slope energy the attack is placed on
// The slope energy is taken above this frequency (second order): there a ringing note's low
// partials and their periodic peaks hide a new pick attack far less, and the measure is the same
// at every sample rate.
constexpr double emphasisHz = 1000.0;
constexpr double emphasisSettleSeconds = 0.002;
constexpr double riseSeconds = 0.0015;
constexpr double holdSeconds = 0.01;          // time constant of the held peak's decay
constexpr double holdLeadSeconds = 0.03;      // of slope energy held before the search
// A rise counts when its window's energy over the held peak reaches this share of the largest
// such ratio in the search, but never less than the minimum and never more than a clear rise.
constexpr double firstRiseShare = 0.3;
constexpr double minimumRise = 2.0;
constexpr double clearRise = 4.0;
// The level (the squared peak of the whole band) rising this far over its own held peak is a rise
// too, however little the slope energy rises: a distorted guitar's low string may sound dark for
// its first milliseconds, its energy above 1 kHz more than 30 dB under what follows, while its
// level is already within 15 dB of its peak. A steady ring's level, peaking twice a period, stays
// under this over its held peak down to a 28 Hz string.
constexpr double levelRise = 6.0;
constexpr double quietMeanSquare = 1.0e-9;
// Slope energy this far below the loudest in the search is not the attack yet: a lossy sample's
// pre-echo, faint noise ahead of the pick.
constexpr double quietShareOfLoudest = 1.0e-3;
// The attack is where the new sound first reaches this share of its largest in the look-ahead after
// its first rise: 15 dB under its peak, where a listener places a tone's onset, so a sample that
// swells in is placed on its loud part whether or not a ringing note hides the swell's quiet start.
// Its slope energy and its level (the squared peak of the whole band) both count, the earlier
// first: a distorted sample may sound its low partials loud well before its bright ones.
constexpr double attackShare = 0.0316;
constexpr double lookAheadSeconds = 0.04;
// A string struck again while it, or the chord around it, still rings need not raise the level or
// the brightness at once: some attacks start with a faint, noisy sound no louder than what rings,
// which hides it from both measures above. That sound does break the ringing's repetition: each
// short window of the waveform stops matching the window one period earlier. When the ringing
// before the attack repeated and the repetition has stayed broken since some point shortly
// before the placed attack, the attack moves back there, and from there on to where the signal
// first comes within 15 dB of its peak in the next 40 ms, as above: a faint start more than 15 dB
// under what follows is no attack of its own. The waveform is compared at about 12 kHz, enough for
// a guitar's or bass's fundamental and lower partials, at a fraction of the cost.
constexpr double repetitionRate = 12000.0;
constexpr double repetitionWindowSeconds = 0.01;
constexpr double shortestPeriodSeconds = 0.001;
constexpr double longestPeriodSeconds = 0.025;          // a low B string's period and more
constexpr double repetitionStepSeconds = 0.0005;
constexpr double ringingFromSeconds = 0.06;             // before the placed attack: where the ringing...
constexpr double ringingToSeconds = 0.045;              // ...is judged, before any attack it may hide
constexpr double repeatingRinging = 0.6;                // median similarity of a ringing that repeats
constexpr double brokenShare = 0.9;                     // of that median, below which it is broken
constexpr int smoothedSteps = 2;                        // each side, against a chance close match
constexpr double breakReachSeconds = 0.05;
constexpr double shortestMoveSeconds = 0.005;
constexpr double breakLeadSeconds = 0.001;              // the window sees a break a little after it starts
constexpr int maximumRepetitionSteps = 160;

constexpr double strengthSeconds = 0.01;
constexpr double strengthRangeDb = 60.0;

int nextPowerOfTwo (int value)
{
    int power = 1;
    while (power < value)
        power *= 2;
    return power;
}

/** A second-order Butterworth high-pass; `cutoff` is a fraction of the sample rate. */
struct HighPass
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    HighPass() = default;

    explicit HighPass (double cutoff)
    {
        const auto w = 2.0 * juce::MathConstants<double>::pi * cutoff;
        const auto alpha = std::sin (w) / std::sqrt (2.0);
        const auto a0 = 1.0 + alpha;
        b0 = (1.0 + std::cos (w)) / (2.0 * a0);
        b1 = -2.0 * b0;
        b2 = b0;
        a1 = -2.0 * std::cos (w) / a0;
        a2 = (1.0 - alpha) / a0;
    }
};
} // namespace

struct OnsetDetector::Impl
{
    double sampleRate = 48000.0;
    int frameSize = 1024;
    int hop = 128;
    std::unique_ptr<RealTransform> transform;
    std::vector<float> window;
    std::vector<int> bandEdges;               // first bin of each band, and one past the last

    // Recent input, addressed by stream index modulo its power-of-two size.
    std::vector<float> history;
    std::int64_t written = 0;
    std::int64_t nextFrameEnd = 0;

    // Compressed band levels of the last frames, and the novelty of the last hops.
    std::vector<std::vector<float>> levels;
    std::vector<float> novelty;
    std::vector<float> medianScratch;
    std::int64_t framesDone = 0;

    // Per bin of the bands: the last frame's magnitude and the last two frames' unit phasors;
    // and the phase deviation of the last hops.
    std::vector<float> magnitudeBefore;
    std::vector<std::complex<float>> phasorBefore, phasorTwoBefore;
    std::vector<float> deviation;
    int phasePriorHops = 0;
    int levelPiece = 1;
    int levelPieces = 1;
    int levelBefore = 0;
    int levelLookAhead = 0;

    // Slope energy per step around a candidate attack, its rise windows and their reference; the
    // squared peak of each step.
    std::vector<double> stepEnergy;
    std::vector<double> riseEnergy;
    std::vector<double> stepPeak;
    std::int64_t lastOnset = 0;
    bool anyOnset = false;

    // A candidate's search span, placed once the look-ahead after it has arrived.
    std::int64_t pendingFrom = 0;
    std::int64_t pendingTo = 0;
    bool pending = false;
    bool pendingByPhaseOnly = false;

    HighPass emphasis;
    int emphasisSettle = 0;

    int minimumGap = 0;
    int searchBefore = 0;
    int step = 0;
    int riseSteps = 0;
    int holdSteps = 0;
    int lookAheadSteps = 0;
    double holdDecay = 0.0;
    int strengthLength = 0;
    int medianHops = 0;

    // The waveform's repetition before an attack: every `repetitionStride`-th sample, and the
    // similarity of the window ending at each step to the best-matching earlier one.
    int repetitionStride = 1;
    int repetitionWindow = 1;
    int shortestPeriod = 1;
    int longestPeriod = 1;
    int repetitionStep = 1;
    int ringingFrom = 0;
    int ringingTo = 0;
    int breakReach = 0;
    std::vector<float> strided;
    std::vector<double> stridedEnergy;        // of the strided samples before each index
    std::vector<double> periodProducts;       // of the window with the one each period earlier

    float sampleAt (std::int64_t index) const noexcept
    {
        return history[static_cast<size_t> (index) & (history.size() - 1)];
    }

    std::vector<float>& levelsOf (std::int64_t frame) noexcept
    {
        return levels[static_cast<size_t> (frame) % levels.size()];
    }

    float& noveltyOf (std::int64_t frame) noexcept
    {
        return novelty[static_cast<size_t> (frame) % novelty.size()];
    }

    float& deviationOf (std::int64_t frame) noexcept
    {
        return deviation[static_cast<size_t> (frame) % deviation.size()];
    }

    /** Fills `out` with the frame's band levels and returns its phase deviation. */
    float computeLevels (std::int64_t frameEnd, std::vector<float>& out) noexcept
    {
        const auto first = frameEnd - frameSize;
        auto* frame = transform->frame();
        for (int k = 0; k < frameSize; ++k)
            frame[k] = sampleAt (first + k) * window[static_cast<size_t> (k)];
        transform->run();

        float phaseDeviation = 0.0f;
        for (size_t band = 0; band + 1 < bandEdges.size(); ++band)
        {
            float sum = 0.0f;
            for (int bin = bandEdges[band]; bin < bandEdges[band + 1]; ++bin)
            {
                // Spelled out in real arithmetic: std::complex's checked products cost several
                // times the rest of the frame.
                const auto value = transform->value (static_cast<size_t> (bin));
                const auto magnitude = std::sqrt (value.real() * value.real() + value.imag() * value.imag());
                sum += magnitude;

                const auto slot = static_cast<size_t> (bin - bandEdges.front());
                const auto before = phasorBefore[slot];
                if (magnitude >= magnitudeBefore[slot])
                {
                    // The last frame's phasor turned on by its last advance, at its magnitude.
                    const auto twoBefore = phasorTwoBefore[slot];
                    const auto squareReal = before.real() * before.real() - before.imag() * before.imag();
                    const auto squareImag = 2.0f * before.real() * before.imag();
                    const auto predictedReal = magnitudeBefore[slot] * (squareReal * twoBefore.real() + squareImag * twoBefore.imag());
                    const auto predictedImag = magnitudeBefore[slot] * (squareImag * twoBefore.real() - squareReal * twoBefore.imag());
                    const auto real = value.real() - predictedReal;
                    const auto imag = value.imag() - predictedImag;
                    phaseDeviation += std::sqrt (real * real + imag * imag);
                }
                phasorTwoBefore[slot] = before;
                phasorBefore[slot] = magnitude > 0.0f ? value * (1.0f / magnitude) : std::complex<float> (1.0f, 0.0f);
                magnitudeBefore[slot] = magnitude;
            }
            const auto mean = sum / static_cast<float> (bandEdges[band + 1] - bandEdges[band]);
            out[band] = std::log10 (1.0f + compression * mean);
        }
        return phaseDeviation;
    }

    struct LevelCourse
    {
        bool rises = false;   // to `phaseLevelRise` times its lowest point before
        bool stops = false;   // its last window under `stoppedShare` of its highest
    };

    /** How the signal's level, in windows longer than a low string's period, runs between
        `from` and `to`. */
    LevelCourse levelCourse (std::int64_t from, std::int64_t to) const noexcept
    {
        std::array<double, maximumLevelPieces> pieces {};
        const auto count = std::min<std::int64_t> (maximumLevelPieces, (to - from) / levelPiece);
        for (int j = 0; j < count; ++j)
        {
            double sum = 0.0;
            for (auto index = from + j * levelPiece, end = index + levelPiece; index < end; ++index)
                sum += static_cast<double> (sampleAt (index)) * sampleAt (index);
            pieces[static_cast<size_t> (j)] = sum;
        }
        LevelCourse course;
        auto lowest = std::numeric_limits<double>::max();
        auto highest = 0.0;
        double windowEnergy = quietMeanSquare * levelPieces * levelPiece;
        for (int j = 0; j < count; ++j)
        {
            windowEnergy += pieces[static_cast<size_t> (j)];
            if (j >= levelPieces)
                windowEnergy -= pieces[static_cast<size_t> (j - levelPieces)];
            if (j + 1 < levelPieces)
                continue;
            lowest = std::min (lowest, windowEnergy);
            highest = std::max (highest, windowEnergy);
            course.rises = course.rises || windowEnergy > phaseLevelRise * lowest;
        }
        course.stops = windowEnergy < stoppedShare * highest;
        return course;
    }

    /** Whether `candidate`'s value on `curve` (a ring of the last frames' values) is the largest
        from `peakHopsBefore` hops before it up to `frame`, the earliest of equal ones. */
    static bool isPeakOf (const std::vector<float>& curve, std::int64_t candidate, std::int64_t frame) noexcept
    {
        const auto valueOf = [&curve] (std::int64_t at) { return curve[static_cast<size_t> (at) % curve.size()]; };
        const auto value = valueOf (candidate);
        for (auto other = candidate - peakHopsBefore; other <= frame; ++other)
            if (other != candidate && (valueOf (other) > value || (other < candidate && valueOf (other) == value)))
                return false;
        return true;
    }

    /** Whether `candidate`'s phase deviation is a clear peak over the moment before it. */
    bool isPhaseAttack (std::int64_t candidate, std::int64_t frame) noexcept
    {
        if (candidate < phaseLeadHops + phasePriorHops + 2)
            return false;
        if (! isPeakOf (deviation, candidate, frame))
            return false;
        const auto value = deviationOf (candidate);
        auto before = 0.0f;
        for (auto other = candidate - phaseLeadHops - phasePriorHops; other < candidate - phaseLeadHops; ++other)
            before = std::max (before, deviationOf (other));
        return value > phaseFactor * before;
    }

    float noveltyAgainst (const std::vector<float>& now, const std::vector<float>& before) const noexcept
    {
        float sum = 0.0f;
        const auto bands = now.size();
        for (size_t band = 0; band < bands; ++band)
        {
            // The widened reference lets a partial glide by a band without counting as new.
            auto reference = before[band];
            if (band > 0)
                reference = std::max (reference, before[band - 1]);
            if (band + 1 < bands)
                reference = std::max (reference, before[band + 1]);
            sum += std::max (0.0f, now[band] - reference);
        }
        return sum;
    }

    float thresholdBefore (std::int64_t frame) noexcept
    {
        const auto count = static_cast<int> (std::min<std::int64_t> (medianHops, frame));
        if (count == 0)
            return noveltyFloor;
        for (int k = 0; k < count; ++k)
            medianScratch[static_cast<size_t> (k)] = noveltyOf (frame - 1 - k);
        const auto middle = medianScratch.begin() + count / 2;
        std::nth_element (medianScratch.begin(), middle, medianScratch.begin() + count);
        return medianFactor * *middle + noveltyFloor;
    }

    /** The first window from `first` on, before `last`, where the new sound on `energy` (one value
        per window) reaches the attack share of its largest: what rang before `first` stays at
        most at its held peak, the rest is new. */
    int attackShareReached (const double* energy, int first, int last) const noexcept
    {
        auto held = 0.0;
        for (int j = riseSteps; j <= first; ++j)
            held = std::max (held * holdDecay, energy[j - riseSteps]);
        auto loudest = 0.0;
        for (int j = first; j < last; ++j)
            loudest = std::max (loudest, energy[j] - held);
        auto attack = first;
        while (attack + 1 < last && energy[attack] - held < attackShare * loudest)
            ++attack;
        return attack;
    }

    /** Where the high-passed signal's energy, or failing that its level, first rises clearly
        between `from` and `to`.
        Each short rise window is compared with the loudest window before it, held with a decay,
        and a rise more than 30 dB below the loudest window in the search does not count.
        A ringing note's waveform peaks once a period: against the mean of the moment before, a
        peak of the old note looks like an attack, against the held peak it does not; the decay
        lets a note that was damped just before the new attack count as quiet. From that rise
        the attack moves on, within the look-ahead after `to`, to where the new sound's slope
        energy or level reaches its attack share. */
    std::int64_t sharpestRise (std::int64_t from, std::int64_t to) noexcept
    {
        const auto start = from - static_cast<std::int64_t> (holdSteps) * step;
        const auto searched = static_cast<int> ((to - start) / step) + 1;
        const auto steps = searched + lookAheadSteps + riseSteps;
        double in1 = 0.0, in2 = 0.0, out1 = 0.0, out2 = 0.0;
        auto filtered = [&] (std::int64_t index) noexcept
        {
            const double in0 = sampleAt (index);
            const auto out0 = emphasis.b0 * in0 + emphasis.b1 * in1 + emphasis.b2 * in2 - emphasis.a1 * out1 - emphasis.a2 * out2;
            in2 = in1;
            in1 = in0;
            out2 = out1;
            out1 = out0;
            return out0;
        };
        for (auto index = start - emphasisSettle; index < start; ++index)
            filtered (index);
        for (int j = 0; j < steps; ++j)
        {
            double sum = 0.0;
            double peak = 0.0;
            for (auto index = start + static_cast<std::int64_t> (j) * step, end = index + step; index < end; ++index)
            {
                const auto value = filtered (index);
                sum += value * value;
                peak = std::max (peak, static_cast<double> (sampleAt (index)) * sampleAt (index));
            }
            stepEnergy[static_cast<size_t> (j)] = sum;
            stepPeak[static_cast<size_t> (j)] = peak;
        }

        // Mean slope energy of the rise window starting at each step.
        const auto windows = steps - riseSteps + 1;
        const auto searchedWindows = std::min (windows, searched + riseSteps);
        double sum = 0.0;
        for (int j = 0; j < steps; ++j)
        {
            sum += stepEnergy[static_cast<size_t> (j)];
            if (j >= riseSteps)
                sum -= stepEnergy[static_cast<size_t> (j - riseSteps)];
            if (j >= riseSteps - 1)
                riseEnergy[static_cast<size_t> (j - riseSteps + 1)] = sum / (riseSteps * step);
        }

        const auto quiet = std::max (quietMeanSquare,
                                     quietShareOfLoudest * *std::max_element (riseEnergy.begin(), riseEnergy.begin() + windows));

        // A window's level is the peak of its middle step, so both measures place it alike.
        const auto* level = stepPeak.data() + riseSteps / 2;
        const auto quietLevel = std::max (quietMeanSquare, quietShareOfLoudest * *std::max_element (level, level + windows));

        // The scores take the place of the step energies, which are no longer needed.
        auto& scores = stepEnergy;
        auto held = 0.0;
        auto heldLevel = 0.0;
        auto bestScore = 0.0;
        auto firstLevelRise = searchedWindows;
        for (int j = riseSteps; j < searchedWindows; ++j)
        {
            held = std::max (held * holdDecay, riseEnergy[static_cast<size_t> (j - riseSteps)]);
            heldLevel = std::max (heldLevel * holdDecay, level[j - riseSteps]);
            if (j >= holdSteps)
            {
                scores[static_cast<size_t> (j)] = (riseEnergy[static_cast<size_t> (j)] + quiet) / (held + quiet);
                bestScore = std::max (bestScore, scores[static_cast<size_t> (j)]);
                if (firstLevelRise == searchedWindows && (level[j] + quietLevel) / (heldLevel + quietLevel) >= levelRise)
                    firstLevelRise = j;
            }
        }

        // The first clear rise wins over a stronger one just after it: a strum's first string.
        const auto enough = std::min (bestScore, std::max (minimumRise, std::min (firstRiseShare * bestScore, clearRise)));
        auto first = holdSteps;
        while (first + 1 < searchedWindows && scores[static_cast<size_t> (first)] < enough)
            ++first;
        first = std::min (first, firstLevelRise);

        const auto last = std::min (windows, first + lookAheadSteps + 1);
        const auto attack = std::min (attackShareReached (riseEnergy.data(), first, last), attackShareReached (level, first, last));
        return start + static_cast<std::int64_t> (attack) * step + riseSteps * step / 2;
    }

    /** Starts the products of the strided window ending at `end` with the one each period
        earlier. */
    void startProducts (int end) noexcept
    {
        const auto* recent = strided.data() + end - repetitionWindow;
        for (int period = shortestPeriod; period <= longestPeriod; ++period)
        {
            double product = 0.0;
            for (int k = 0; k < repetitionWindow; ++k)
                product += static_cast<double> (recent[k]) * recent[k - period];
            periodProducts[static_cast<size_t> (period)] = product;
        }
    }

    /** Moves the products' window on from ending at `end` to ending `repetitionStep` later. */
    void advanceProducts (int end) noexcept
    {
        for (int period = shortestPeriod; period <= longestPeriod; ++period)
        {
            double change = 0.0;
            for (int k = end; k < end + repetitionStep; ++k)
                change += static_cast<double> (strided[static_cast<size_t> (k)]) * strided[static_cast<size_t> (k - period)]
                          - static_cast<double> (strided[static_cast<size_t> (k - repetitionWindow)]) * strided[static_cast<size_t> (k - repetitionWindow - period)];
            periodProducts[static_cast<size_t> (period)] += change;
        }
    }

    /** How closely the window ending at `end` matches the best of the windows one period
        earlier, as a normalised correlation, from the products. */
    double similarityAt (int end) const noexcept
    {
        const auto energyOf = [this] (int windowEnd) { return stridedEnergy[static_cast<size_t> (windowEnd)] - stridedEnergy[static_cast<size_t> (windowEnd - repetitionWindow)]; };
        const auto own = energyOf (end);
        auto best = std::numeric_limits<double>::lowest();
        for (int period = shortestPeriod; period <= longestPeriod; ++period)
            best = std::max (best, periodProducts[static_cast<size_t> (period)] / std::sqrt (own * energyOf (end - period) + 1.0e-20));
        return best;
    }

    /** Where an attack placed at `attack` starts if the ringing before it stopped repeating
        earlier (see `repetitionRate`); `attack` itself when it did not. */
    std::int64_t repetitionBreakBefore (std::int64_t attack) noexcept
    {
        // Steps of the strided stream, every `repetitionStep` from `ringingFrom` before the
        // attack up to it.
        const auto last = attack / repetitionStride;
        const auto first = last - ringingFrom;
        const auto copied = first - repetitionWindow - longestPeriod;
        const auto count = ringingFrom / repetitionStep + 1;
        if (copied < 0 || copied * repetitionStride <= written - static_cast<std::int64_t> (history.size())
            || count > maximumRepetitionSteps)
            return attack;
        for (auto index = copied; index <= last; ++index)
        {
            const auto k = static_cast<size_t> (index - copied);
            strided[k] = sampleAt (index * repetitionStride);
            stridedEnergy[k + 1] = stridedEnergy[k] + static_cast<double> (strided[k]) * strided[k];
        }

        const auto offset = static_cast<int> (first - copied);
        const auto endOf = [this, offset] (int j) { return offset + j * repetitionStep; };
        const auto before = [this] (int j) { return ringingFrom - j * repetitionStep; };   // strided samples
        std::array<double, maximumRepetitionSteps> similarity {};
        const auto fill = [&] (int from)
        {
            startProducts (endOf (from));
            for (auto j = from; j < count; ++j)
            {
                if (j > from)
                    advanceProducts (endOf (j - 1));
                similarity[static_cast<size_t> (j)] = similarityAt (endOf (j));
            }
        };
        const auto smoothedOf = [&] (int j)
        {
            double sum = 0.0;
            const auto from = std::max (0, j - smoothedSteps), to = std::min (count - 1, j + smoothedSteps);
            for (auto k = from; k <= to; ++k)
                sum += similarity[static_cast<size_t> (k)];
            return sum / (to - from + 1);
        };

        // A waveform that still repeats at the placed attack stays there, whatever the ringing's
        // median (at most 1) was: most attacks end here, at a fraction of the cost.
        fill (std::max (0, count - 1 - smoothedSteps));
        if (smoothedOf (count - 1) >= brokenShare)
            return attack;
        fill (0);

        std::array<double, maximumRepetitionSteps> ringing {};
        int judged = 0;
        for (int j = 0; j < count && before (j) >= ringingTo; ++j)
            ringing[static_cast<size_t> (judged++)] = similarity[static_cast<size_t> (j)];
        const auto upper = ringing.begin() + judged / 2;
        std::nth_element (ringing.begin(), upper, ringing.begin() + judged);
        const auto median = judged % 2 == 1 ? *upper : 0.5 * (*upper + *std::max_element (ringing.begin(), upper));
        if (median < repeatingRinging)
            return attack;

        const auto threshold = brokenShare * median;
        auto j = count - 1;
        if (smoothedOf (j) >= threshold)
            return attack;
        while (j > 0 && before (j - 1) <= breakReach && smoothedOf (j - 1) < threshold)
            --j;
        const auto moveSeconds = before (j) * repetitionStride / sampleRate;
        if (moveSeconds < shortestMoveSeconds)
            return attack;

        // On from the break to where the signal first comes within 15 dB of its coming peak.
        const auto start = attack - static_cast<std::int64_t> ((moveSeconds + breakLeadSeconds) * sampleRate);
        const auto steps = static_cast<int> (std::min<std::int64_t> (lookAheadSteps, (written - start) / step));
        auto loudest = 0.0;
        for (int k = 0; k < steps; ++k)
            loudest = std::max (loudest, peakOfStep (start + static_cast<std::int64_t> (k) * step));
        int k = 0;
        while (k + 1 < steps && peakOfStep (start + static_cast<std::int64_t> (k) * step) < attackShare * loudest)
            ++k;
        return std::min (attack, start + static_cast<std::int64_t> (k) * step);
    }

    double peakOfStep (std::int64_t from) const noexcept
    {
        auto peak = 0.0;
        for (auto index = from; index < from + step; ++index)
            peak = std::max (peak, static_cast<double> (sampleAt (index)) * sampleAt (index));
        return peak;
    }

    float strengthAt (std::int64_t onset) const noexcept
    {
        const auto end = std::min (onset + strengthLength, written);
        double sum = 0.0;
        for (auto index = onset; index < end; ++index)
            sum += static_cast<double> (sampleAt (index)) * sampleAt (index);
        const auto meanSquare = end > onset ? sum / static_cast<double> (end - onset) : 0.0;
        const auto db = 10.0 * std::log10 (meanSquare + 1.0e-12);
        return static_cast<float> (std::clamp ((db + strengthRangeDb) / strengthRangeDb, 0.0, 1.0));
    }

    bool isMagnitudeAttack (std::int64_t candidate, std::int64_t frame) noexcept
    {
        return isPeakOf (novelty, candidate, frame) && noveltyOf (candidate) > thresholdBefore (candidate - peakHopsBefore);
    }

    /** Runs one frame ending at `frameEnd`; when the frame `peakHopsAfter` hops back is a
        candidate attack, keeps it for placing. */
    void analyseFrame (std::int64_t frameEnd) noexcept
    {
        const auto frame = framesDone++;
        auto& now = levelsOf (frame);
        const auto phaseDeviation = computeLevels (frameEnd, now);
        deviationOf (frame) = frame < 2 ? 0.0f : phaseDeviation;

        // The stream's first frames have nothing to compare with: what sounds from the start is
        // not an attack.
        noveltyOf (frame) = frame < comparisonLag ? 0.0f : noveltyAgainst (now, levelsOf (frame - comparisonLag));

        const auto candidate = frame - peakHopsAfter;
        if (candidate < comparisonLag + peakHopsBefore)
            return;

        const auto byMagnitude = isMagnitudeAttack (candidate, frame);
        if (! byMagnitude && ! isPhaseAttack (candidate, frame))
            return;

        // The attack lies in the newest hops of the candidate frame, or shortly before them.
        const auto candidateEnd = frameEnd - static_cast<std::int64_t> (peakHopsAfter) * hop;

        // A candidate while another waits for its look-ahead is part of the same attack, but one
        // the magnitude sees takes the place of a waiting phase candidate, which may have come
        // from the release just before a re-strike.
        if (pending && ! (byMagnitude && pendingByPhaseOnly))
            return;

        pendingFrom = candidateEnd - static_cast<std::int64_t> (comparisonLag + 1) * hop - searchBefore;
        pendingTo = candidateEnd;
        pendingByPhaseOnly = ! byMagnitude;
        pending = true;
    }

    /** Places the waiting candidate once its look-ahead has arrived; returns whether it is an
        attack, and fills `onset` if it is. */
    bool placePending (Onset& onset) noexcept
    {
        if (! pending || written < pendingTo + static_cast<std::int64_t> (lookAheadSteps + riseSteps + 1) * step)
            return false;
        pending = false;

        auto from = std::max (pendingFrom, written - static_cast<std::int64_t> (history.size()) + static_cast<std::int64_t> (holdSteps) * step + emphasisSettle + 1);
        const auto to = pendingTo;
        if (anyOnset)
            from = std::max (from, lastOnset + 1);
        if (from >= to)
            return false;
        const auto level = levelCourse (to - levelBefore, to + levelLookAhead);
        if (pendingByPhaseOnly ? ! level.rises : level.stops && ! level.rises)
            return false;

        auto attack = sharpestRise (from, to);
        const auto earlier = repetitionBreakBefore (attack);
        if (! anyOnset || earlier - lastOnset >= minimumGap)
            attack = earlier;
        if (anyOnset && attack - lastOnset < minimumGap)
            return false;

        anyOnset = true;
        lastOnset = attack;
        onset.sample = attack;
        onset.strength = strengthAt (attack);
        return true;
    }
};

OnsetDetector::OnsetDetector() : impl (std::make_unique<Impl>()) {}

OnsetDetector::~OnsetDetector() = default;

void OnsetDetector::prepare (double sampleRate)
{
    auto& d = *impl;
    d.sampleRate = std::clamp (sampleRate, 8000.0, 384000.0);
    d.frameSize = nextPowerOfTwo (static_cast<int> (std::ceil (frameSeconds * d.sampleRate)));
    d.hop = d.frameSize / hopsPerFrame;

    d.transform = std::make_unique<RealTransform> (static_cast<size_t> (d.frameSize));
    d.window.resize (static_cast<size_t> (d.frameSize));
    juce::dsp::WindowingFunction<float>::fillWindowingTables (d.window.data(), d.window.size(),
                                                              juce::dsp::WindowingFunction<float>::hann, false);

    // Magnitudes scaled so a full-scale sine peaks at 1.
    float windowSum = 0.0f;
    for (auto w : d.window)
        windowSum += w;
    for (auto& w : d.window)
        w *= 2.0f / windowSum;

    const auto binHz = d.sampleRate / d.frameSize;
    const auto topBin = static_cast<int> (std::min (highestBandHz, 0.5 * d.sampleRate) / binHz);
    d.bandEdges.clear();
    d.bandEdges.push_back (std::max (1, static_cast<int> (lowestBandHz / binHz)));
    for (auto hz = lowestBandHz * std::pow (2.0, 1.0 / bandsPerOctave); d.bandEdges.back() < topBin;
         hz *= std::pow (2.0, 1.0 / bandsPerOctave))
        d.bandEdges.push_back (std::min (topBin, std::max (d.bandEdges.back() + 1, static_cast<int> (std::lround (hz / binHz)))));

    const auto bands = d.bandEdges.size() - 1;
    d.levels.assign (static_cast<size_t> (comparisonLag + 1), std::vector<float> (bands, 0.0f));

    d.emphasis = HighPass (emphasisHz / d.sampleRate);
    d.emphasisSettle = static_cast<int> (emphasisSettleSeconds * d.sampleRate);
    d.minimumGap = static_cast<int> (minimumGapSeconds * d.sampleRate);
    d.searchBefore = static_cast<int> (searchBeforeSeconds * d.sampleRate);
    d.step = std::max (1, static_cast<int> (std::lround (stepSeconds * d.sampleRate)));
    d.riseSteps = std::max (1, static_cast<int> (std::lround (riseSeconds / stepSeconds)));
    d.holdSteps = static_cast<int> (std::lround (holdLeadSeconds / stepSeconds));
    d.lookAheadSteps = static_cast<int> (std::lround (lookAheadSeconds / stepSeconds));
    d.holdDecay = std::exp (-stepSeconds / holdSeconds);
    d.strengthLength = static_cast<int> (strengthSeconds * d.sampleRate);
    d.medianHops = std::max (1, static_cast<int> (medianSeconds * d.sampleRate / d.hop));
    d.novelty.assign (static_cast<size_t> (d.medianHops + peakHopsBefore + peakHopsAfter + 1), 0.0f);
    d.medianScratch.assign (static_cast<size_t> (d.medianHops), 0.0f);

    const auto bins = static_cast<size_t> (d.bandEdges.back() - d.bandEdges.front());
    d.magnitudeBefore.assign (bins, 0.0f);
    d.phasorBefore.assign (bins, 1.0f);
    d.phasorTwoBefore.assign (bins, 1.0f);
    d.phasePriorHops = std::max (1, static_cast<int> (phasePriorSeconds * d.sampleRate / d.hop));
    d.levelPiece = std::max (1, static_cast<int> (levelPieceSeconds * d.sampleRate));
    d.levelPieces = static_cast<int> (std::lround (levelWindowSeconds / levelPieceSeconds));
    d.levelBefore = static_cast<int> (levelBeforeSeconds * d.sampleRate);
    d.levelLookAhead = d.lookAheadSteps * d.step;
    d.deviation.assign (static_cast<size_t> (d.phasePriorHops + phaseLeadHops + peakHopsAfter + 1), 0.0f);

    d.repetitionStride = std::max (1, static_cast<int> (d.sampleRate / repetitionRate));
    const auto stridedRate = d.sampleRate / d.repetitionStride;
    d.repetitionWindow = static_cast<int> (repetitionWindowSeconds * stridedRate);
    d.shortestPeriod = static_cast<int> (shortestPeriodSeconds * stridedRate);
    d.longestPeriod = static_cast<int> (longestPeriodSeconds * stridedRate);
    d.repetitionStep = std::max (1, static_cast<int> (repetitionStepSeconds * stridedRate));
    d.ringingFrom = static_cast<int> (ringingFromSeconds * stridedRate);
    d.ringingTo = static_cast<int> (std::lround (ringingToSeconds * stridedRate));
    d.breakReach = static_cast<int> (std::lround (breakReachSeconds * stridedRate));
    d.strided.assign (static_cast<size_t> (d.ringingFrom + d.repetitionWindow + d.longestPeriod + 1), 0.0f);
    d.stridedEnergy.assign (d.strided.size() + 1, 0.0);
    d.periodProducts.assign (static_cast<size_t> (d.longestPeriod + 1), 0.0);

    // Room for the frames compared, the search before them and the energy windows around it.
    const auto energySpan = (d.holdSteps + d.lookAheadSteps + 2 * d.riseSteps + 2) * d.step;
    const auto span = d.frameSize + (comparisonLag + peakHopsAfter + 1) * d.hop + d.searchBefore + energySpan + d.emphasisSettle + 1;
    const auto levelSpan = d.levelBefore + energySpan + d.hop;
    const auto repetitionSpan = span + (d.ringingFrom + d.repetitionWindow + d.longestPeriod + 1) * d.repetitionStride;
    d.history.assign (static_cast<size_t> (nextPowerOfTwo (std::max ({ span, levelSpan, repetitionSpan }))), 0.0f);
    const auto steps = static_cast<size_t> (d.history.size() / static_cast<size_t> (d.step) + static_cast<size_t> (d.riseSteps) + 1);
    d.stepEnergy.assign (steps, 0.0);
    d.riseEnergy.assign (steps, 0.0);
    d.stepPeak.assign (steps, 0.0);

    reset();
}

void OnsetDetector::reset() noexcept
{
    auto& d = *impl;
    std::fill (d.history.begin(), d.history.end(), 0.0f);
    std::fill (d.novelty.begin(), d.novelty.end(), 0.0f);
    std::fill (d.deviation.begin(), d.deviation.end(), 0.0f);
    std::fill (d.magnitudeBefore.begin(), d.magnitudeBefore.end(), 0.0f);
    std::fill (d.phasorBefore.begin(), d.phasorBefore.end(), std::complex<float> (1.0f, 0.0f));
    std::fill (d.phasorTwoBefore.begin(), d.phasorTwoBefore.end(), std::complex<float> (1.0f, 0.0f));
    d.written = 0;
    d.nextFrameEnd = d.frameSize;
    d.framesDone = 0;
    d.lastOnset = 0;
    d.anyOnset = false;
    d.pending = false;
}

int OnsetDetector::process (const float* samples, int count, Onset* found, int capacity) noexcept
{
    auto& d = *impl;
    int reported = 0;

    for (int k = 0; k < count; ++k)
    {
        const auto value = samples[k];
        d.history[static_cast<size_t> (d.written) & (d.history.size() - 1)] = std::isfinite (value) ? value : 0.0f;
        ++d.written;

        if (d.written < d.nextFrameEnd)
            continue;

        d.nextFrameEnd += d.hop;
        Onset onset;
        if (d.placePending (onset) && reported < capacity)
            found[reported++] = onset;
        d.analyseFrame (d.written);
    }

    return reported;
}

} // namespace quorvin
