#pragma once

/** Lifts RealtimeSanitizer's checks for the calls made while it lives, on this thread only, and
    restores them when it goes. It is for a call out of a nonblocking function into code the
    design accepts as it is; the reason belongs beside each use and in
    scripts/sanitizers/rtsan.supp, which lists every exemption. It costs two calls into the
    sanitizer's runtime and no stack walk; in every other build it is empty. */
#if defined(__has_feature)
    #if __has_feature(realtime_sanitizer)
        #define QUORVIN_REALTIME_SANITIZER 1
    #endif
#endif

#ifdef QUORVIN_REALTIME_SANITIZER
    #include <sanitizer/rtsan_interface.h>
#endif

namespace quorvin
{

#ifdef QUORVIN_REALTIME_SANITIZER
using RealtimeSanitizerExemption = __rtsan::ScopedDisabler;
#else
class RealtimeSanitizerExemption
{
public:
    RealtimeSanitizerExemption() noexcept = default;
    RealtimeSanitizerExemption (const RealtimeSanitizerExemption&) = delete;
    RealtimeSanitizerExemption& operator= (const RealtimeSanitizerExemption&) = delete;
};
#endif

} // namespace quorvin
