#include "analysis/OnsetDetector.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quorvin
{
namespace
{
constexpr double pi = 3.14159265358979323846;

/** One plucked note: harmonic partials with a bright, fast-decaying top, struck at `start`
    seconds with a short burst of pick noise. `pitch` gives the fundamental (Hz) at a time
    after the attack, so notes may glide. */
template <typename Pitch>
void addNote (std::vector<float>& out, double rate, double start, double level, Pitch pitch, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> noise (-1.0, 1.0);
    const auto first = static_cast<size_t> (start * rate);
    std::vector<double> phases (12, 0.0);
    for (auto i = first; i < out.size(); ++i)
    {
        const auto t = static_cast<double> (i - first) / rate;
        const auto f0 = pitch (t);
        double value = 0.0;
        for (size_t h = 1; h <= phases.size(); ++h)
        {
            const auto f = f0 * static_cast<double> (h);
            if (f >= 0.45 * rate)
                break;
            phases[h - 1] += 2.0 * pi * f / rate;
            value += std::exp (-t * (1.0 + 0.6 * static_cast<double> (h))) / static_cast<double> (h) * std::sin (phases[h - 1]);
        }
        const auto pick = t < 0.002 ? 0.3 * noise (random) : 0.0;
        out[i] += static_cast<float> (level * (0.5 * value + pick));
    }
}

void addNoteAt (std::vector<float>& out, double rate, double start, double level, double hz, unsigned seed)
{
    addNote (out, rate, start, level, [hz] (double) { return hz; }, seed);
}

/** A note that swells in: a faint start (22 dB down) for `swell` seconds, then its full level
    at once, as a sample whose pick transient comes late. */
void addSwellingNote (std::vector<float>& out, double rate, double start, double swell, double level, double hz, unsigned seed)
{
    std::vector<float> note (out.size(), 0.0f);
    addNoteAt (note, rate, start, level, hz, seed);
    const auto first = static_cast<size_t> (start * rate);
    for (auto i = first; i < out.size(); ++i)
    {
        const auto t = static_cast<double> (i - first) / rate;
        out[i] += note[i] * static_cast<float> (t < swell ? 0.08 : 1.0);
    }
}

/** A note whose two lowest partials sound first, rising over `rise` seconds to 10 dB under its
    peak, while the rest of it, pick and bright partials, comes `bright` seconds later, as a
    distorted guitar sample swells in. A smooth rise of a few milliseconds brings next to nothing
    above 1 kHz. */
void addDarkStartingNote (std::vector<float>& out, double rate, double start, double rise, double bright, double level, double hz, unsigned seed)
{
    for (auto i = static_cast<size_t> (start * rate); i < out.size(); ++i)
    {
        const auto t = static_cast<double> (i) / rate - start;
        const auto fadeIn = t < rise ? 0.5 - 0.5 * std::cos (pi * t / rise) : 1.0;
        out[i] += static_cast<float> (0.3 * level * fadeIn * std::exp (-t) * (std::sin (2.0 * pi * hz * t) + 0.5 * std::sin (4.0 * pi * hz * t)));
    }
    addNoteAt (out, rate, start + bright, level, hz, seed);
}

/** Damps everything from `start` on to `share` of its level, as a pick or fretting finger does. */
void damp (std::vector<float>& out, double rate, double start, float share)
{
    for (auto i = static_cast<size_t> (start * rate); i < out.size(); ++i)
        out[i] *= share;
}

/** Fades everything out linearly over `seconds` from `start` on, as a hand muting the strings. */
void muteFrom (std::vector<float>& out, double rate, double start, double seconds)
{
    const auto first = static_cast<size_t> (start * rate);
    for (auto i = first; i < out.size(); ++i)
        out[i] *= static_cast<float> (std::max (0.0, 1.0 - static_cast<double> (i - first) / (seconds * rate)));
}

void addPreEcho (std::vector<float>& out, double rate, double from, double to, double level, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> noise (-level, level);
    for (auto i = static_cast<size_t> (from * rate); i < static_cast<size_t> (to * rate); ++i)
        out[i] += static_cast<float> (noise (random));
}

/** A steady tone of harmonic partials at random phases, fading in over 3 ms at `start`; from
    `release` on it dies away with a 25 ms time constant, as a sample released under a new note. */
void addTone (std::vector<float>& out, double rate, double start, double release, double level, double hz, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> phase (0.0, 2.0 * pi);
    double phases[12];
    for (auto& p : phases)
        p = phase (random);
    for (auto i = static_cast<size_t> (start * rate); i < out.size(); ++i)
    {
        const auto t = static_cast<double> (i) / rate;
        double value = 0.0;
        for (int h = 1; h <= 12; ++h)
            value += std::sin (2.0 * pi * hz * h * (t - start) + phases[h - 1]) / h;
        const auto envelope = std::min (1.0, (t - start) / 0.003) * (t < release ? 1.0 : std::exp (-(t - release) / 0.025));
        out[i] += static_cast<float> (level * envelope * value);
    }
}

void addNoiseFloor (std::vector<float>& out, double level, unsigned seed)
{
    std::mt19937 random (seed);
    std::normal_distribution<double> noise (0.0, level);
    for (auto& sample : out)
        sample += static_cast<float> (noise (random));
}

struct Case
{
    const char* name;
    std::vector<double> attacks;          // seconds
    void (*make) (std::vector<float>&, double);
};

const Case cases[] = {
    { "pluck", { 0.3 }, [] (auto& out, double rate) { addNoteAt (out, rate, 0.3, 0.4, 110.0, 1); } },
    { "quiet bass pluck", { 0.3 }, [] (auto& out, double rate) { addNoteAt (out, rate, 0.3, 0.05, 41.2, 2); } },
    { "re-pluck while ringing", { 0.3, 0.55, 0.8 }, [] (auto& out, double rate)
      {
          for (const auto start : { 0.3, 0.55, 0.8 })
          {
              damp (out, rate, start, 0.6f);
              addNoteAt (out, rate, start, 0.3, 146.8, 3);
          }
      } },
    // The attack is the swell's loud part, whether it starts from silence or a ringing note
    // hides its faint start.
    { "swelling note re-struck while ringing", { 0.315, 0.565, 0.815 }, [] (auto& out, double rate)
      {
          for (const auto start : { 0.3, 0.55, 0.8 })
          {
              damp (out, rate, start, 0.6f);
              addSwellingNote (out, rate, start, 0.015, 0.3, 146.8, 3);
          }
      } },
    // Its dark start is loud enough to be heard as the attack, though its high partials come late.
    { "note that starts dark", { 0.3 }, [] (auto& out, double rate) { addDarkStartingNote (out, rate, 0.3, 0.0, 0.025, 0.4, 196.0, 3); } },
    { "low string that starts dark and smooth", { 0.3 }, [] (auto& out, double rate)
      {
          addDarkStartingNote (out, rate, 0.3, 0.003, 0.008, 0.4, 98.0, 3);
      } },
    { "hammer-on", { 0.3, 0.6 }, [] (auto& out, double rate)
      {
          addNote (out, rate, 0.3, 0.4, [] (double t) { return t < 0.3 ? 196.0 : 220.0; }, 4);
          damp (out, rate, 0.6, 0.5f);
          addNote (out, rate, 0.6, 0.25, [] (double) { return 220.0; }, 5);
      } },
    // A lossy sample's pre-echo: faint noise some 40 dB under the pick, for 20 ms before it.
    { "pluck after pre-echo", { 0.3 }, [] (auto& out, double rate)
      {
          addPreEcho (out, rate, 0.28, 0.3, 0.004, 12);
          addNoteAt (out, rate, 0.3, 0.4, 110.0, 1);
      } },
    { "strum counts once", { 0.3 }, [] (auto& out, double rate)
      {
          const double strings[] = { 82.4, 123.5, 164.8, 207.7, 246.9, 329.6 };
          for (int s = 0; s < 6; ++s)
              addNoteAt (out, rate, 0.3 + 0.008 * s, 0.15, strings[s], 10u + static_cast<unsigned> (s));
      } },
    { "sustained note", { 0.3 }, [] (auto& out, double rate) { addNote (out, rate, 0.3, 0.4, [] (double) { return 196.0; }, 6); } },
    { "vibrato", { 0.3 }, [] (auto& out, double rate)
      {
          addNote (out, rate, 0.3, 0.4, [] (double t) { return 196.0 * std::pow (2.0, 0.4 / 12.0 * std::sin (2.0 * pi * 5.5 * t)); }, 7);
      } },
    { "bend", { 0.3 }, [] (auto& out, double rate)
      {
          addNote (out, rate, 0.3, 0.4, [] (double t) { return 196.0 * std::pow (2.0, std::clamp ((t - 0.3) / 0.3, 0.0, 1.0) * 2.0 / 12.0); }, 8);
      } },
    // The same note struck again as its release begins: no new partial, no pick noise, hardly
    // more level than it had; only every partial's phase starts anew.
    { "same note re-struck as it is released", { 0.3, 0.8 }, [] (auto& out, double rate)
      {
          addTone (out, rate, 0.3, 0.775, 0.2, 130.8, 20);
          addTone (out, rate, 0.8, 2.0, 0.2, 130.8, 21);
      } },
    // Two strings a little out of tune beat: the sum fades and returns with its phase turned.
    { "beating unison", { 0.3 }, [] (auto& out, double rate)
      {
          addTone (out, rate, 0.3, 2.0, 0.15, 130.8, 22);
          addTone (out, rate, 0.3, 2.0, 0.15, 132.3, 23);
      } },
    // A player muting a string ends a note; the click of the sudden stop is no attack.
    { "ringing note damped to silence", { 0.3 }, [] (auto& out, double rate)
      {
          addNoteAt (out, rate, 0.3, 0.4, 329.6, 1);
          muteFrom (out, rate, 0.9, 0.003);
      } },
    { "silence", {}, [] (auto&, double) {} },
    { "hum", {}, [] (auto& out, double rate)
      {
          for (size_t i = 0; i < out.size(); ++i)
          {
              const auto t = static_cast<double> (i) / rate;
              out[i] += static_cast<float> (0.03 * std::sin (2.0 * pi * 50.0 * t) + 0.01 * std::sin (2.0 * pi * 150.0 * t));
          }
      } },
};

std::vector<Onset> detect (const std::vector<float>& signal, double rate)
{
    OnsetDetector detector;
    detector.prepare (rate);
    std::vector<Onset> found;
    Onset block[16];
    for (size_t start = 0; start < signal.size(); start += 256)
    {
        const auto count = std::min<size_t> (256, signal.size() - start);
        const auto n = detector.process (signal.data() + start, static_cast<int> (count), block, 16);
        found.insert (found.end(), block, block + n);
    }
    return found;
}

TEST (OnsetDetector, FindsEachAttackOnceAndNothingElse)
{
    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (static_cast<int> (rate)) + " Hz");
            std::vector<float> signal (static_cast<size_t> (1.5 * rate), 0.0f);
            c.make (signal, rate);
            addNoiseFloor (signal, 3.0e-4, 99);

            const auto found = detect (signal, rate);
            ASSERT_EQ (found.size(), c.attacks.size());
            for (size_t k = 0; k < found.size(); ++k)
            {
                const auto errorMs = 1000.0 * (static_cast<double> (found[k].sample) / rate - c.attacks[k]);
                EXPECT_GE (errorMs, -1.0) << "attack " << k;
                EXPECT_LE (errorMs, 3.0) << "attack " << k;
                EXPECT_GT (found[k].strength, 0.0f);
                EXPECT_LE (found[k].strength, 1.0f);
            }
        }
    }
}

TEST (OnsetDetector, ALouderAttackIsStronger)
{
    std::vector<float> quiet (48000, 0.0f), loud (48000, 0.0f);
    addNoteAt (quiet, 48000.0, 0.2, 0.02, 110.0, 1);
    addNoteAt (loud, 48000.0, 0.2, 0.5, 110.0, 1);
    const auto a = detect (quiet, 48000.0);
    const auto b = detect (loud, 48000.0);
    ASSERT_EQ (a.size(), 1u);
    ASSERT_EQ (b.size(), 1u);
    EXPECT_LT (a[0].strength + 0.3f, b[0].strength);
}

TEST (OnsetDetector, ResetStartsTheCountAgainAndProcessingAllocatesNothing)
{
    std::vector<float> signal (48000, 0.0f);
    addNoteAt (signal, 48000.0, 0.2, 0.4, 110.0, 1);

    OnsetDetector detector;
    detector.prepare (48000.0);
    Onset found[4];
    int total = 0;
    {
        test::AllocationCounter counter;
        for (int pass = 0; pass < 2; ++pass)
        {
            detector.reset();
            for (size_t start = 0; start < signal.size(); start += 512)
            {
                const auto count = static_cast<int> (std::min<size_t> (512, signal.size() - start));
                const auto n = detector.process (signal.data() + start, count, found, 4);
                for (int k = 0; k < n; ++k)
                    EXPECT_NEAR (static_cast<double> (found[k].sample), 0.2 * 48000.0, 0.003 * 48000.0);
                total += n;
            }
        }
        EXPECT_EQ (counter.count(), 0u);
    }
    EXPECT_EQ (total, 2);
}

TEST (OnsetDetector, AReStrikeFoundByItsPhaseAllocatesNothing)
{
    std::vector<float> signal (48000, 0.0f);
    addTone (signal, 48000.0, 0.2, 0.575, 0.2, 130.8, 20);
    addTone (signal, 48000.0, 0.6, 2.0, 0.2, 130.8, 21);
    addNoiseFloor (signal, 3.0e-4, 99);

    OnsetDetector detector;
    detector.prepare (48000.0);
    Onset found[4];
    std::vector<std::int64_t> attacks;
    attacks.reserve (4);
    {
        test::AllocationCounter counter;
        for (size_t start = 0; start < signal.size(); start += 512)
        {
            const auto count = static_cast<int> (std::min<size_t> (512, signal.size() - start));
            const auto n = detector.process (signal.data() + start, count, found, 4);
            for (int k = 0; k < n; ++k)
                attacks.push_back (found[k].sample);
        }
        EXPECT_EQ (counter.count(), 0u);
    }
    ASSERT_EQ (attacks.size(), 2u);
    EXPECT_NEAR (static_cast<double> (attacks[1]), 0.6 * 48000.0, 0.003 * 48000.0);
}
} // namespace
} // namespace quorvin
