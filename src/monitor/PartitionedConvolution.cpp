#include "monitor/PartitionedConvolution.h"

#include "analysis/FftwPlanning.h"

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <new>
#include <type_traits>
#include <vector>

namespace quorvin
{
namespace
{
using Complex = std::complex<float>;

struct FftwFree
{
    void operator() (void* data) const noexcept { fftwf_free (data); }
};

template <typename T>
std::unique_ptr<T[], FftwFree> allocateAligned (size_t count)
{
    auto* data = static_cast<T*> (fftwf_malloc (sizeof (T) * count));
    if (data == nullptr)
        throw std::bad_alloc();
    std::fill (data, data + count, T {});
    return std::unique_ptr<T[], FftwFree> (data);
}

struct PlanDestroyer
{
    void operator() (fftwf_plan plan) const noexcept { fftwf_destroy_plan (plan); }
};

using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDestroyer>;

int blockSizeFor (int maximumBlockSize)
{
    int size = 1;
    while (size < maximumBlockSize)
        size *= 2;
    return size;
}

// Complex multiply-accumulate over a spectrum: sum += a * b.
void multiplyAdd (Complex* sum, const Complex* a, const Complex* b, int bins) noexcept
{
    for (int i = 0; i < bins; ++i)
        sum[i] += a[i] * b[i];
}
} // namespace

struct PartitionedConvolution::Impl
{
    int blockSize = 0;
    int bins = 0;
    int partitions = 0;

    // The partitions' spectra, scaled by the inverse transform's 1 / (2 · blockSize).
    std::vector<Complex> responseSpectra;

    // The spectra of the current input block (as far as it has come) and the `partitions` - 1
    // before it, a ring whose current block is at `current`.
    std::vector<Complex> inputSpectra;
    int current = 0;

    // The earlier blocks' part of the current block's spectrum, and the part of the previous
    // block's result that reaches into the current block.
    std::vector<Complex> earlierSum;
    std::vector<float> carried;

    // The current block as far as it has come, and the transforms' buffers.
    std::vector<float> block;
    int position = 0;
    std::unique_ptr<float[], FftwFree> timeBuffer;
    std::unique_ptr<Complex[], FftwFree> spectrumBuffer;
    Plan forward;
    Plan inverse;

    Complex* spectrumOf (int age) noexcept
    {
        const auto slot = (current + partitions - age) % partitions;
        return inputSpectra.data() + static_cast<size_t> (slot) * static_cast<size_t> (bins);
    }

    const Complex* partition (int index) const noexcept
    {
        return responseSpectra.data() + static_cast<size_t> (index) * static_cast<size_t> (bins);
    }

    // After a block is complete: the next one takes the oldest slot, and the sum over the
    // blocks before it is made.
    void beginBlock() noexcept
    {
        current = (current + 1) % partitions;
        std::fill (earlierSum.begin(), earlierSum.end(), Complex {});

        for (int age = 1; age < partitions; ++age)
            multiplyAdd (earlierSum.data(), spectrumOf (age), partition (age), bins);
    }

    void processChunk (float* samples, int count) noexcept
    {
        std::copy (samples, samples + count, block.begin() + position);
        std::copy (block.begin(), block.begin() + position + count, timeBuffer.get());
        std::fill (timeBuffer.get() + position + count, timeBuffer.get() + 2 * blockSize, 0.0f);
        fftwf_execute_dft_r2c (forward.get(), timeBuffer.get(), reinterpret_cast<fftwf_complex*> (spectrumBuffer.get()));

        // The spectrum of the block so far goes to the current block's slot, so that once the
        // block is complete it is in place for the blocks after it.
        auto* blockSpectrum = spectrumOf (0);
        std::copy (spectrumBuffer.get(), spectrumBuffer.get() + bins, blockSpectrum);

        std::copy (earlierSum.begin(), earlierSum.end(), spectrumBuffer.get());
        multiplyAdd (spectrumBuffer.get(), blockSpectrum, partition (0), bins);
        fftwf_execute_dft_c2r (inverse.get(), reinterpret_cast<fftwf_complex*> (spectrumBuffer.get()), timeBuffer.get());

        for (int i = 0; i < count; ++i)
            samples[i] = timeBuffer[static_cast<size_t> (position + i)] + carried[static_cast<size_t> (position + i)];

        position += count;

        if (position == blockSize)
        {
            std::copy (timeBuffer.get() + blockSize, timeBuffer.get() + 2 * blockSize, carried.begin());
            position = 0;
            beginBlock();
        }
    }
};

PartitionedConvolution::PartitionedConvolution() = default;

PartitionedConvolution::~PartitionedConvolution() = default;

void PartitionedConvolution::prepare (const float* response, int length, int maximumBlockSize)
{
    serialiseFftwPlanning();

    auto state = std::make_unique<Impl>();
    const auto blockSize = blockSizeFor (std::max (maximumBlockSize, 1));
    const auto used = std::max (length, 1);
    state->blockSize = blockSize;
    state->bins = blockSize + 1;
    state->partitions = (used + blockSize - 1) / blockSize;

    const auto spectrumSize = static_cast<size_t> (state->bins);
    state->timeBuffer = allocateAligned<float> (2 * static_cast<size_t> (blockSize));
    state->spectrumBuffer = allocateAligned<Complex> (spectrumSize);
    auto* time = state->timeBuffer.get();
    auto* spectrum = reinterpret_cast<fftwf_complex*> (state->spectrumBuffer.get());
    state->forward.reset (fftwf_plan_dft_r2c_1d (2 * blockSize, time, spectrum, FFTW_ESTIMATE));
    state->inverse.reset (fftwf_plan_dft_c2r_1d (2 * blockSize, spectrum, time, FFTW_ESTIMATE));
    if (state->forward == nullptr || state->inverse == nullptr)
        throw std::bad_alloc();

    const auto scale = 1.0f / static_cast<float> (2 * blockSize);
    state->responseSpectra.resize (spectrumSize * static_cast<size_t> (state->partitions));

    for (int k = 0; k < state->partitions; ++k)
    {
        std::fill (time, time + 2 * blockSize, 0.0f);
        const auto start = k * blockSize;
        for (int i = 0; i < blockSize && start + i < length; ++i)
            time[i] = response[start + i] * scale;

        fftwf_execute (state->forward.get());
        std::copy (state->spectrumBuffer.get(), state->spectrumBuffer.get() + spectrumSize,
                   state->responseSpectra.begin() + static_cast<std::ptrdiff_t> (spectrumSize * static_cast<size_t> (k)));
    }

    state->inputSpectra.resize (spectrumSize * static_cast<size_t> (state->partitions));
    state->earlierSum.resize (spectrumSize);
    state->carried.resize (static_cast<size_t> (blockSize));
    state->block.resize (static_cast<size_t> (blockSize));

    impl = std::move (state);
    reset();
}

void PartitionedConvolution::reset() noexcept
{
    if (impl == nullptr)
        return;

    std::fill (impl->inputSpectra.begin(), impl->inputSpectra.end(), Complex {});
    std::fill (impl->earlierSum.begin(), impl->earlierSum.end(), Complex {});
    std::fill (impl->carried.begin(), impl->carried.end(), 0.0f);
    std::fill (impl->block.begin(), impl->block.end(), 0.0f);
    impl->current = 0;
    impl->position = 0;
}

void PartitionedConvolution::process (float* samples, int numSamples) noexcept QUORVIN_NONBLOCKING
{
    if (impl == nullptr)
        return;

    for (int done = 0; done < numSamples;)
    {
        const auto count = std::min (numSamples - done, impl->blockSize - impl->position);
        impl->processChunk (samples + done, count);
        done += count;
    }
}

} // namespace quorvin
