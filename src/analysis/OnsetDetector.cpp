#include "analysis/OnsetDetector.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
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

constexpr double minimumGapSeconds = 0.09;
constexpr double searchBeforeSeconds = 0.03;  // besides the frames that saw the attack
constexpr double riseSeconds = 0.0015;
constexpr double baseSeconds = 0.012;
constexpr double firstRiseShare = 0.3;
constexpr double quietMeanSquare = 1.0e-9;
constexpr double strengthSeconds = 0.01;
constexpr double strengthRangeDb = 60.0;

int nextPowerOfTwo (int value)
{
    int power = 1;
    while (power < value)
        power *= 2;
    return power;
}
} // namespace

struct OnsetDetector::Impl
{
    double sampleRate = 48000.0;
    int frameSize = 1024;
    int hop = 128;
    std::unique_ptr<juce::dsp::FFT> transform;
    std::vector<float> window;
    std::vector<float> transformBuffer;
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

    std::vector<double> energyScratch;
    std::vector<double> riseScores;
    std::int64_t lastOnset = 0;
    bool anyOnset = false;

    int minimumGap = 0;
    int searchBefore = 0;
    int rise = 0;
    int base = 0;
    int strengthLength = 0;
    int medianHops = 0;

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

    void computeLevels (std::int64_t frameEnd, std::vector<float>& out) noexcept
    {
        const auto first = frameEnd - frameSize;
        std::fill (transformBuffer.begin(), transformBuffer.end(), 0.0f);
        for (int k = 0; k < frameSize; ++k)
            transformBuffer[static_cast<size_t> (k)] = sampleAt (first + k) * window[static_cast<size_t> (k)];

        transform->performFrequencyOnlyForwardTransform (transformBuffer.data(), true);

        for (size_t band = 0; band + 1 < bandEdges.size(); ++band)
        {
            float sum = 0.0f;
            for (int bin = bandEdges[band]; bin < bandEdges[band + 1]; ++bin)
                sum += transformBuffer[static_cast<size_t> (bin)];
            const auto mean = sum / static_cast<float> (bandEdges[band + 1] - bandEdges[band]);
            out[band] = std::log10 (1.0f + compression * mean);
        }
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

    /** Where the differentiated signal's energy first rises sharply between `from` and `to`: the
        peak of the first rise that reaches a share of the sharpest one. */
    std::int64_t sharpestRise (std::int64_t from, std::int64_t to) noexcept
    {
        const auto start = from - base - 1;
        const auto length = static_cast<size_t> (to + rise - start);
        energyScratch[0] = 0.0;
        for (size_t k = 1; k < length; ++k)
        {
            const auto index = start + static_cast<std::int64_t> (k);
            const double difference = sampleAt (index) - sampleAt (index - 1);
            energyScratch[k] = energyScratch[k - 1] + difference * difference;
        }

        const auto meanOver = [this, start] (std::int64_t begin, int count)
        {
            const auto offset = static_cast<size_t> (begin - start);
            return (energyScratch[offset + static_cast<size_t> (count)] - energyScratch[offset]) / count;
        };

        // The first strong rise wins over a stronger one just after it: a strum's first string.
        const auto count = to - from;
        auto bestScore = 0.0;
        for (std::int64_t k = 0; k < count; ++k)
        {
            const auto p = from + k;
            riseScores[static_cast<size_t> (k)] = (meanOver (p, rise) + quietMeanSquare) / (meanOver (p - base, base) + quietMeanSquare);
            bestScore = std::max (bestScore, riseScores[static_cast<size_t> (k)]);
        }

        std::int64_t first = 0;
        while (riseScores[static_cast<size_t> (first)] < firstRiseShare * bestScore)
            ++first;

        auto best = first;
        for (auto k = first + 1; k < std::min (count, first + 2 * rise); ++k)
            if (riseScores[static_cast<size_t> (k)] > riseScores[static_cast<size_t> (best)])
                best = k;
        return from + best;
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

    /** Runs one frame ending at `frameEnd`; returns whether the frame `peakHopsAfter` hops back
        is an attack, and fills `onset` if it is. */
    bool analyseFrame (std::int64_t frameEnd, Onset& onset) noexcept
    {
        const auto frame = framesDone++;
        auto& now = levelsOf (frame);
        computeLevels (frameEnd, now);

        // The stream's first frames have nothing to compare with: what sounds from the start is
        // not an attack.
        noveltyOf (frame) = frame < comparisonLag ? 0.0f : noveltyAgainst (now, levelsOf (frame - comparisonLag));

        const auto candidate = frame - peakHopsAfter;
        if (candidate < comparisonLag + peakHopsBefore)
            return false;

        const auto value = noveltyOf (candidate);
        for (auto other = candidate - peakHopsBefore; other <= frame; ++other)
            if (other != candidate && (noveltyOf (other) > value || (other < candidate && noveltyOf (other) == value)))
                return false;

        if (value <= thresholdBefore (candidate - peakHopsBefore))
            return false;

        // The attack lies in the newest hops of the candidate frame, or shortly before them.
        const auto candidateEnd = frameEnd - static_cast<std::int64_t> (peakHopsAfter) * hop;
        auto from = candidateEnd - static_cast<std::int64_t> (comparisonLag + 1) * hop - searchBefore;
        from = std::max (from, written - static_cast<std::int64_t> (history.size()) + base + 2);
        const auto to = candidateEnd;
        if (anyOnset)
            from = std::max (from, lastOnset + 1);
        if (from >= to)
            return false;

        const auto attack = sharpestRise (from, to);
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

    auto order = 0;
    while ((1 << order) < d.frameSize)
        ++order;
    d.transform = std::make_unique<juce::dsp::FFT> (order);
    d.transformBuffer.assign (static_cast<size_t> (2 * d.frameSize), 0.0f);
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

    d.minimumGap = static_cast<int> (minimumGapSeconds * d.sampleRate);
    d.searchBefore = static_cast<int> (searchBeforeSeconds * d.sampleRate);
    d.rise = std::max (1, static_cast<int> (riseSeconds * d.sampleRate));
    d.base = std::max (1, static_cast<int> (baseSeconds * d.sampleRate));
    d.strengthLength = static_cast<int> (strengthSeconds * d.sampleRate);
    d.medianHops = std::max (1, static_cast<int> (medianSeconds * d.sampleRate / d.hop));
    d.novelty.assign (static_cast<size_t> (d.medianHops + peakHopsBefore + peakHopsAfter + 1), 0.0f);
    d.medianScratch.assign (static_cast<size_t> (d.medianHops), 0.0f);

    // Room for the frames compared, the search before them and the energy windows around it.
    const auto span = d.frameSize + (comparisonLag + peakHopsAfter + 1) * d.hop + d.searchBefore + d.base + d.rise + 2;
    d.history.assign (static_cast<size_t> (nextPowerOfTwo (span)), 0.0f);
    d.energyScratch.assign (d.history.size() + 1, 0.0);
    d.riseScores.assign (d.history.size(), 0.0);

    reset();
}

void OnsetDetector::reset() noexcept
{
    auto& d = *impl;
    std::fill (d.history.begin(), d.history.end(), 0.0f);
    std::fill (d.novelty.begin(), d.novelty.end(), 0.0f);
    d.written = 0;
    d.nextFrameEnd = d.frameSize;
    d.framesDone = 0;
    d.lastOnset = 0;
    d.anyOnset = false;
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
        if (d.analyseFrame (d.written, onset) && reported < capacity)
            found[reported++] = onset;
    }

    return reported;
}

} // namespace quorvin
