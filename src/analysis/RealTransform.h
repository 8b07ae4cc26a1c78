#pragma once

#include <complex>
#include <cstddef>

struct fftwf_plan_s;

namespace quorvin
{

/** FFTW's single-precision transform of a real frame of one size, on aligned buffers of its own.
    Making and destroying one plans, under FFTW's own planner lock, and allocates; `run` does
    neither. */
class RealTransform
{
public:
    explicit RealTransform (size_t transformSize);
    ~RealTransform();

    RealTransform (const RealTransform&) = delete;
    RealTransform& operator= (const RealTransform&) = delete;

    size_t size() const noexcept { return frameSize; }

    /** The frame to fill before `run`; `size()` samples. */
    float* frame() noexcept { return input; }

    void run() noexcept;

    /** The magnitude of `bin` (0 to size() / 2) of the last run. */
    float magnitude (size_t bin) const noexcept;

    /** The complex value of `bin` (0 to size() / 2) of the last run. */
    std::complex<float> value (size_t bin) const noexcept { return { output[bin][0], output[bin][1] }; }

private:
    void release() noexcept;

    const size_t frameSize;
    float* input;
    float (*output)[2];
    fftwf_plan_s* plan = nullptr;
};

} // namespace quorvin
