/*
 * Switches on both precisions' planner locks behind a once_flag, so concurrent first callers wait
 * until they are set.
 */
#include "analysis/FftwPlanning.h"

#include <fftw3.h>

#include <mutex>

namespace quorvin
{

void serialiseFftwPlanning()
{
    static std::once_flag once;
    std::call_once (once, []
    {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
    });
}

} // namespace quorvin
