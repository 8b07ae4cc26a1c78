/*
 * Calls the host's audio callback by hand, one Block at a time, and checks what it queues for
 * analysis, what it writes to the outputs and whether it allocates. A test sets options and the
 * capture flag, fills the inputs, runs blocks, then drains the queue or looks at the outputs. Some
 * tests run the command side or a status reader on another thread meanwhile. Tests that play a
 * track sleep between blocks or before them, because the track is read ahead in the background
 * while these blocks run faster than a device would ask for them.
 */
#include "analysis/RoundTripEstimate.h"
#include "devices/SessionOptions.h"
#include "monitor/InputOutputRouting.h"
#include "support/AllocationCounter.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>

namespace quorvin
{
namespace
{
/** One device block: input channels filled by the test, output channels to inspect. */
struct Block
{
    // Outputs start at 9.0, a value no test expects, so samples the callback fails to write stand
    // out from silence.
    Block (int inputs, int outputs, int length)
        : in (static_cast<size_t> (inputs), std::vector<float> (static_cast<size_t> (length))),
          out (static_cast<size_t> (outputs), std::vector<float> (static_cast<size_t> (length), 9.0f)),
          frames (length)
    {
        // The pointers refer to the vectors' storage, so the channels must not be resized
        // afterwards, and a copied Block would still point at the original's samples.
        for (auto& channel : in)
            inputPointers.push_back (channel.data());
        for (auto& channel : out)
            outputPointers.push_back (channel.data());
    }

    void run (AudioHost& host)
    {
        host.audioDeviceIOCallbackWithContext (inputPointers.data(), static_cast<int> (inputPointers.size()),
                                               outputPointers.data(), static_cast<int> (outputPointers.size()),
                                               frames, {});
    }

    std::vector<std::vector<float>> in, out;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    int frames;
};

// The generation is read at the moment of the call, since each device start raises it and an older
// value would belong to the queue before that start.
std::vector<float> drainQueue (AudioHost& host)
{
    std::vector<float> queued;
    host.captureQueue().drainInto (queued, host.captureQueue().generation());
    return queued;
}

/** Applies an "options" object as "input-start" and "input-configure" do. */
void configure (AudioHost& host, const char* options)
{
    applyOptions (host, juce::JSON::parse (juce::String (options)));
}

// The two references are bound to the host inside the fixture, so the fixture must stay declared
// first.
class AudioCallback : public testing::Test
{
protected:
    test::TestHost fixture;
    AudioHost& host = *fixture.host;
    CaptureQueue& capture = host.captureQueue();
};

TEST_F (AudioCallback, QueuesEveryCapturedFrameInOrder)
{
    capture.setCapturing (true);
    configure (host, R"({"inputGain": 2})");
    Block block (2, 2, 512);
    // The ramp runs from -0.25 to just under 0.25, so a gain of 2 stays within full scale, and
    // since no two frames are equal, a lost or swapped one shows up.
    for (int i = 0; i < 512; ++i)
        block.in[0][static_cast<size_t> (i)] = static_cast<float> (i - 256) / 1024.0f;

    block.run (host);

    const auto queued = drainQueue (host);
    ASSERT_EQ (queued.size(), 512u);
    // The expected value comes from the routing helper with channel 0 and gain 2, so this loop
    // checks order and completeness, not the gain arithmetic itself.
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ (queued[static_cast<size_t> (i)], readInputSample (block.inputPointers.data(), 2, i, 0, 2.0f));
    // Wall-clock milliseconds since 1970 are above this bound, while a time counted from system
    // start would be far below it.
    EXPECT_GT (capture.lastCapturedAtMs(), 1.6e12);
}

TEST_F (AudioCallback, StampsEachBlockWithRawLevelAndTrackPosition)
{
    capture.setCapturing (true);
    configure (host, R"({"inputGain": 4})");
    Block block (1, 2, 256);
    // One negative sample holds the peak, so a peak taken without the absolute value would be
    // 0.25. All values are powers of two, which makes the sum of squares, 16.1875, exact.
    for (int i = 0; i < 256; ++i)
        block.in[0][static_cast<size_t> (i)] = i == 7 ? -0.5f : 0.25f;

    // This block runs before play, so the first stamp must say that no track is playing.
    block.run (host);
    fixture.loadSine (4.0, 440.0, 44100.0);
    host.play();
    for (int i = 0; i < 8; ++i)
    {
        block.run (host);
        std::this_thread::sleep_for (std::chrono::milliseconds (2)); // let the read-ahead keep up
    }

    std::vector<float> queued;
    std::vector<CaptureStamp> stamps;
    capture.drainInto (queued, capture.generation(), &stamps);
    EXPECT_EQ (queued.size(), 9u * 256u);
    ASSERT_EQ (stamps.size(), 9u);
    EXPECT_EQ (stamps[0].frames, 256);
    EXPECT_FLOAT_EQ (stamps[0].rawPeak, 0.5f); // before the gain, which would clip it
    EXPECT_DOUBLE_EQ (stamps[0].rawSumOfSquares, 255 * 0.0625 + 0.25);
    EXPECT_FALSE (stamps[0].trackPlaying);

    // Playing at speed 1, each block starts where the previous one ended.
    const auto blockSeconds = 256.0 / capture.sampleRate();
    // Starts at 2 because each stamp is compared with the one before, and stamp 1 is the first
    // taken while playing.
    for (size_t k = 2; k < stamps.size(); ++k)
    {
        EXPECT_TRUE (stamps[k].trackPlaying);
        EXPECT_NEAR (stamps[k].streamSeconds - stamps[k - 1].streamSeconds, blockSeconds, 0.1e-3);
    }
}

TEST_F (AudioCallback, AFullQueueDropsTheNewestFramesAcrossTheWrap)
{
    // Leave room for exactly 100 samples, with the write position 30 slots before the end of
    // the storage so that the accepted frames wrap around it.
    const auto capacity = CaptureQueue::capacity;
    const std::vector<float> silence (static_cast<size_t> (capacity), 0.0f);
    // Pushing 71 samples and draining them moves both positions to 71. The next push ends at
    // capacity - 30 with capacity - 101 samples queued. As the queue holds at most capacity - 1,
    // 100 places are left: 30 before the end of the storage and 70 after the wrap.
    capture.push (silence.data(), 71);
    drainQueue (host);
    capture.push (silence.data(), capacity - 101);

    capture.setCapturing (true);
    Block block (1, 2, 512);
    std::iota (block.in[0].begin(), block.in[0].end(), 0.0f);
    for (auto& sample : block.in[0])
        sample /= 1000.0f;
    // Clears the capture time, so that the last check proves this block set it although most of
    // its frames were dropped.
    capture.markCaptured (0.0);

    block.run (host);

    const auto queued = drainQueue (host);
    ASSERT_EQ (queued.size(), static_cast<size_t> (capacity - 1));
    // The block's first frames follow the silence, from index capacity - 101 on. Finding 0, 0.001
    // and so on up to 0.099 there shows that the oldest frames of the block were kept.
    for (int i = 0; i < 100; ++i)
        EXPECT_FLOAT_EQ (queued[static_cast<size_t> (capacity - 101 + i)], static_cast<float> (i) / 1000.0f);
    EXPECT_GT (capture.lastCapturedAtMs(), 0.0);
}

TEST_F (AudioCallback, WithoutCaptureNothingIsQueued)
{
    struct Case { int inputs; bool active; };
    // Each case lacks one of the two conditions for capture: first there are no input channels,
    // then capturing is off.
    for (const auto c : { Case { 0, true }, Case { 2, false } })
    {
        capture.setCapturing (c.active);
        capture.markCaptured (0.0);
        Block block (c.inputs, 2, 256);
        block.run (host);
        EXPECT_EQ (capture.numQueued(), 0);
        EXPECT_EQ (capture.lastCapturedAtMs(), 0.0);
    }
}

TEST_F (AudioCallback, WithoutASessionOnlyPlaybackReachesThePair)
{
    // Channel 2 counts from zero, so the pair is the last two of the four outputs.
    configure (host, R"({"outputChannel": 2})");
    Block block (2, 4, 256);
    std::fill (block.in[0].begin(), block.in[0].end(), 0.5f);
    block.run (host);

    for (const auto& channel : block.out)
        for (const auto sample : channel)
            EXPECT_EQ (sample, 0.0f); // no track, no session: silence everywhere, stale data cleared
}

TEST_F (AudioCallback, MonitorOnlyOutputWithoutATrack)
{
    configure (host, R"({"tonePreset": "direct", "monitorLevel": 100, "outputChannel": 2})");
    capture.setCapturing (true);

    Block block (1, 4, 256);
    for (int round = 0; round < 40; ++round) // past the level ramp
    {
        // The phase counts on across rounds, so the sine has no jump at block borders. Forty
        // blocks are 10240 frames, or about 213 ms at 48000 Hz.
        for (int i = 0; i < 256; ++i)
            block.in[0][static_cast<size_t> (i)] = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * 1000.0 * (round * 256 + i) / 48000.0));
        block.run (host);
    }

    const auto peak = [] (const std::vector<float>& channel)
    {
        return std::accumulate (channel.begin(), channel.end(), 0.0f, [] (float m, float s) { return std::max (m, std::abs (s)); });
    };
    // Outputs outside the chosen pair must be exactly silent, whereas the pair only has to be
    // clearly audible, since the monitor may change the level.
    EXPECT_EQ (peak (block.out[0]), 0.0f);
    EXPECT_EQ (peak (block.out[1]), 0.0f);
    EXPECT_GT (peak (block.out[2]), 0.05f);
    EXPECT_GT (peak (block.out[3]), 0.05f);
}

TEST_F (AudioCallback, ADeviceStartResetsTheQueueAndCountsOnce)
{
    capture.setCapturing (true);
    Block block (1, 2, 256);
    block.run (host);
    // Without queued samples the reset below would prove nothing.
    ASSERT_EQ (capture.numQueued(), 256);

    const auto generation = capture.generation();
    host.audioDeviceAboutToStart (fixture.manager.getCurrentAudioDevice());
    EXPECT_EQ (capture.numQueued(), 0);
    EXPECT_EQ (capture.generation(), generation + 1);
    EXPECT_EQ (capture.sampleRate(), 48000.0);
}

TEST_F (AudioCallback, StatusReadsDuringDeviceRestartsSeeTheWholeTrack)
{
    // Each restart re-prepares the transport at the new device's rate; a status reader must see
    // it before or after, never half way, when the duration would be off by 48000/44100. The
    // window is narrow: ThreadSanitizer builds see the race on every run, others by chance.
    fixture.loadSine (1.0);
    test::FakeDeviceType other ("Other", false);
    other.addOutput ("Slow", { {}, { "out 1", "out 2" }, 44100.0, 256 });
    std::unique_ptr<juce::AudioIODevice> slow (other.createDevice ("Slow", {}));
    auto* usual = fixture.manager.getCurrentAudioDevice();

    std::atomic<bool> restarting { true };
    std::vector<double> durations;
    std::thread status ([&]
    {
        while (restarting)
        {
            // Only this thread touches the vector until join(), so it needs no lock.
            durations.push_back (host.trackPlayer().status().duration);
            std::this_thread::yield();
        }
    });

    // Even rounds start the 44100 Hz device and odd ones the usual one. The last round, 19, is
    // odd, so the host isn't left started on a device that is destroyed at the end of this test.
    for (int i = 0; i < 20; ++i)
        host.audioDeviceAboutToStart (i % 2 == 0 ? slow.get() : usual);

    restarting = false;
    status.join();

    ASSERT_FALSE (durations.empty());
    for (const auto seconds : durations)
        ASSERT_NEAR (seconds, 1.0, 1.0e-6);
}

TEST_F (AudioCallback, ABufferSizeBelowOneStillRendersInOneSampleChunks)
{
    test::FakeDeviceType zeroBlocks ("Zero", false);
    // The final 0 is the buffer size the device reports, which the host gets to see when it is
    // started.
    zeroBlocks.addInput ("Odd", { { "in" }, { "out" }, 44100.0, 0 }).addOutput ("Odd", { { "in" }, { "out" }, 44100.0, 0 });
    std::unique_ptr<juce::AudioIODevice> odd (zeroBlocks.createDevice ("Odd", "Odd"));

    host.audioDeviceAboutToStart (odd.get());
    configure (host, R"({"tonePreset": "direct"})");
    capture.setCapturing (true);

    // With the default gain of 1 a constant 0.25 must arrive unchanged, so both a missing frame
    // and an altered one make this false.
    const auto runsWhole = [this] (int frames)
    {
        Block block (1, 2, frames);
        std::fill (block.in[0].begin(), block.in[0].end(), 0.25f);
        block.run (host);
        const auto queued = drainQueue (host);
        return queued.size() == static_cast<size_t> (frames)
            && std::all_of (queued.begin(), queued.end(), [] (float sample) { return sample == 0.25f; });
    };

    EXPECT_TRUE (runsWhole (8));

    // Starting without a device sets the rate to 0, yet a block of 1024 frames must still be
    // captured whole.
    host.audioDeviceAboutToStart (nullptr);
    EXPECT_EQ (capture.sampleRate(), 0.0);
    EXPECT_TRUE (runsWhole (1024));
}

TEST_F (AudioCallback, SteadyStateRenderingAllocatesNothingWhileCommandsRun)
{
    // About 260 blocks of 256 frames follow, some 1.4 s at 48000 Hz, so the track can't end during
    // the measurement.
    fixture.loadSine (4.0, 440.0, 44100.0);
    host.play();
    configure (host, R"({"tonePreset": "guitar-crunch"})");
    capture.setCapturing (true);

    Block block (2, 2, 256);
    for (int i = 0; i < 256; ++i)
        block.in[0][static_cast<size_t> (i)] = 0.3f * static_cast<float> (std::sin (i * 0.05));

    const auto renderFor = [&] (double speed, int blocks)
    {
        host.setRate (speed);
        for (int i = 0; i < blocks; ++i)
        {
            block.run (host);
            drainQueue (host);
            std::this_thread::sleep_for (std::chrono::microseconds (200)); // let the read-ahead keep up
        }
    };

    renderFor (1.0, 20);
    renderFor (0.75, 40); // warm up the stretcher at this speed

    // The command side changes the speed, ticks the status and drains the queue under its locks
    // while the audio thread renders.
    std::atomic<bool> rendered { false };
    // Tells the command thread which speed to set; it applies the value on its own schedule, so a
    // change can fall between any two blocks or during one.
    std::atomic<double> speed { 1.0 };
    auto commands = std::async (std::launch::async, [&]
    {
        std::vector<float> drained;
        while (! rendered)
        {
            host.setRate (speed);
            host.trackPlayer().tick();
            capture.drainInto (drained, capture.generation());
            drained.clear();
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    });

    auto rendering = std::async (std::launch::async, [&]
    {
        // The counter sees only its own thread's allocations, so the vector that grows in the
        // command task doesn't disturb the sum.
        std::size_t allocations = 0;
        for (const auto blockSpeed : { 1.0, 0.75 })
        {
            speed = blockSpeed;
            for (int i = 0; i < 50; ++i)
            {
                block.run (host); // warm-up block at the new speed is measured too
                test::AllocationCounter counter;
                block.run (host);
                allocations += counter.count();
            }
        }
        // Ends the command loop; without it commands.get() below would wait forever.
        rendered = true;
        return allocations;
    });

    // A callback stuck on a lock held by the command side would show up here as a timeout.
    ASSERT_EQ (rendering.wait_for (std::chrono::seconds (10)), std::future_status::ready) << "the callback blocked";
    commands.get();
    EXPECT_EQ (rendering.get(), 0u);
    // Proves that sound was really rendered, as a callback that did nothing wouldn't allocate
    // either. Two samples are added in case one lies on a zero crossing.
    EXPECT_GT (std::abs (block.out[0][100]) + std::abs (block.out[0][200]), 0.0f);
}
} // namespace
} // namespace quorvin

namespace quorvin
{
namespace
{
TEST_F (AudioCallback, RunningOffTheEndOfTheTrackAllocatesNothing)
{
    // The transport announces the end of a track from the audio thread; with nobody listening
    // for it, that must not post (and allocate) a message.
    fixture.loadSine (0.1);
    host.play();
    Block block (0, 2, 256);
    std::this_thread::sleep_for (std::chrono::milliseconds (100)); // read-ahead holds the whole track

    std::size_t allocations = 0;
    // The track lasts 0.1 s, or 18.75 blocks at 48000 Hz, so 40 blocks are enough to pass its end.
    for (int i = 0; i < 40 && host.trackPlayer().status().playing; ++i)
    {
        test::AllocationCounter counter;
        block.run (host);
        allocations += counter.count();
    }

    // Tells reaching the end of the track apart from merely using up the 40 blocks.
    EXPECT_FALSE (host.trackPlayer().status().playing);
    EXPECT_EQ (allocations, 0u);
}
} // namespace
} // namespace quorvin

namespace quorvin
{
namespace
{
TEST_F (AudioCallback, TheRoundTripProbeMutesTrackAndMonitorWithoutAllocatingThenBothReturn)
{
    // At most 720 blocks follow, less than 4 s at 48000 Hz, so the track is still playing when its
    // return is checked.
    fixture.loadSine (8.0);
    host.play();
    configure (host, R"({"tonePreset": "direct", "monitorLevel": 100})");
    host.analysisWorker().startSession ("g1", {});
    capture.setCapturing (true);

    Block block (1, 4, 256);
    for (int i = 0; i < 256; ++i)
        block.in[0][static_cast<size_t> (i)] = 0.5f * static_cast<float> (std::sin (i * 0.3));
    for (int i = 0; i < 20; ++i)
    {
        block.run (host);
        std::this_thread::sleep_for (std::chrono::microseconds (500)); // let the read-ahead keep up
    }

    host.calibrateLatency ("cal", "g1");
    // Discards the input captured before the probe, which isn't silent and would fail the check
    // for zeros below.
    drainQueue (host);
    const auto probe = makeProbeSignal (48000.0);
    std::vector<float> played;
    std::size_t allocations = 0;
    for (int i = 0; i < 300; ++i)
    {
        {
            // The inner scope keeps the counter to the callback alone; the insert and the drain
            // below allocate.
            test::AllocationCounter counter;
            block.run (host);
            allocations += counter.count();
        }
        // Four blocks give the 1024 samples that are compared with the probe afterwards.
        if (i < 4)
            played.insert (played.end(), block.out[0].begin(), block.out[0].end());
        EXPECT_EQ (block.out[1], block.out[0]);
        for (const auto sample : drainQueue (host))
            ASSERT_EQ (sample, 0.0f) << "the analysis hears the probe, block " << i;
        if (block.out[0] == std::vector<float> (256, 0.0f))
            break; // past the probe, still recording its echo
    }

    EXPECT_EQ (allocations, 0u);
    ASSERT_EQ (played.size(), 1024u);
    for (size_t k = 0; k < played.size(); ++k)
        ASSERT_EQ (played[k], probe[k]) << k; // the probe alone: no track, no monitor

    // Once the recording is full, the track and the monitor play again and the analysis hears
    // the input.
    bool audible = false, heard = false;
    // The flags are kept from block to block, since the track or monitor and the analysis need not
    // return in the same one.
    for (int i = 0; i < 400 && ! (audible && heard); ++i)
    {
        block.run (host);
        std::this_thread::sleep_for (std::chrono::microseconds (500));
        const auto queued = drainQueue (host);
        heard = heard || std::any_of (queued.begin(), queued.end(), [] (float s) { return s != 0.0f; });
        audible = audible || std::any_of (block.out[0].begin(), block.out[0].end(), [] (float s) { return std::abs (s) > 0.05f; });
    }
    EXPECT_TRUE (audible);
    EXPECT_TRUE (heard);
}
} // namespace
} // namespace quorvin
