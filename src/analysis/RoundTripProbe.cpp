#include "analysis/RoundTripProbe.h"

#include "monitor/InputOutputRouting.h"

#include <atomic>
#include <cstddef>

namespace quorvin
{
namespace
{
enum State : int
{
    idle,
    armed,
    playing,
    finished,
    cancelling
};
} // namespace

struct RoundTripProbe::Impl
{
    std::atomic<int> state { idle };
    std::vector<float> signal;
    std::vector<float> recorded;
    std::size_t position = 0; // audio thread, while playing
};

RoundTripProbe::RoundTripProbe() : impl (std::make_unique<Impl>()) {}
RoundTripProbe::~RoundTripProbe() = default;

const std::vector<float>& RoundTripProbe::signal() const noexcept { return impl->signal; }
const std::vector<float>& RoundTripProbe::recording() const noexcept { return impl->recorded; }

void RoundTripProbe::prepare (std::vector<float> signal, int recordFrames)
{
    impl->signal = std::move (signal);
    impl->recorded.assign (static_cast<std::size_t> (std::max (recordFrames, 0)), 0.0f);
}

bool RoundTripProbe::start() noexcept
{
    if (impl->recorded.empty())
        return false;

    auto expected = static_cast<int> (idle);
    return impl->state.compare_exchange_strong (expected, armed, std::memory_order_acq_rel);
}

RoundTripProbe::Progress RoundTripProbe::progress() const noexcept
{
    switch (impl->state.load (std::memory_order_acquire))
    {
        case idle: return Progress::idle;
        case finished: return Progress::finished;
        default: return Progress::playing;
    }
}

void RoundTripProbe::cancel() noexcept
{
    for (const auto& [from, to] : { std::pair { armed, idle }, std::pair { playing, cancelling }, std::pair { finished, idle } })
    {
        auto expected = static_cast<int> (from);
        if (impl->state.compare_exchange_strong (expected, to, std::memory_order_acq_rel))
            return;
    }
}

void RoundTripProbe::reset() noexcept
{
    impl->state.store (idle, std::memory_order_release);
}

bool RoundTripProbe::beginBlock() noexcept QUORVIN_NONBLOCKING
{
    auto& state = impl->state;
    auto current = state.load (std::memory_order_acquire);

    if (current == armed)
    {
        impl->position = 0;
        if (state.compare_exchange_strong (current, playing, std::memory_order_acq_rel))
            return true;
    }

    if (current == cancelling)
        state.compare_exchange_strong (current, idle, std::memory_order_acq_rel);

    return current == playing;
}

void RoundTripProbe::process (const float* const* inputs, int numInputs, int channel, int offset, float* out, int count) noexcept QUORVIN_NONBLOCKING
{
    auto& [state, signal, recorded, position] = *impl;

    for (int k = 0; k < count; ++k)
    {
        out[k] = position < signal.size() ? signal[position] : 0.0f;

        if (position < recorded.size())
        {
            recorded[position] = readInputSample (inputs, numInputs, offset + k, channel, 1.0f);
            if (++position == recorded.size())
            {
                auto expected = static_cast<int> (playing);
                state.compare_exchange_strong (expected, finished, std::memory_order_acq_rel);
            }
        }
    }
}

} // namespace quorvin
