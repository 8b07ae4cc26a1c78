#include "analysis/RealTransform.h"

#include "analysis/FftwPlanning.h"

#include <fftw3.h>

#include <cmath>
#include <new>

namespace quorvin
{

RealTransform::RealTransform (size_t transformSize)
    : frameSize (transformSize),
      input (fftwf_alloc_real (transformSize)),
      output (fftwf_alloc_complex (transformSize / 2 + 1))
{
    if (input == nullptr || output == nullptr)
    {
        release();
        throw std::bad_alloc();
    }

    serialiseFftwPlanning();
    plan = fftwf_plan_dft_r2c_1d (static_cast<int> (frameSize), input, output, FFTW_ESTIMATE);
}

RealTransform::~RealTransform() { release(); }

void RealTransform::run() noexcept
{
    fftwf_execute (plan);
}

float RealTransform::magnitude (size_t bin) const noexcept
{
    return std::hypot (output[bin][0], output[bin][1]);
}

void RealTransform::release() noexcept
{
    if (plan != nullptr)
        fftwf_destroy_plan (plan);
    fftwf_free (input);
    fftwf_free (output);
}

} // namespace quorvin
