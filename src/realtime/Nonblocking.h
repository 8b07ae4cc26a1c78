#pragma once

/** Marks a function that runs on the audio thread and must never allocate, free, lock, sleep
    or make a blocking system call. Built with RealtimeSanitizer (clang -fsanitize=realtime),
    every such call made while a marked function is on the stack is reported and stops the
    process. Compilers without the attribute see nothing.

    The attribute belongs to the function's type: it goes after the parameter list and any
    `noexcept`, before `override`, on the declaration and on the definition. */
#if defined(__has_cpp_attribute)
    #if __has_cpp_attribute(clang::nonblocking)
        #define QUORVIN_NONBLOCKING [[clang::nonblocking]]
    #endif
#endif

#ifndef QUORVIN_NONBLOCKING
    #define QUORVIN_NONBLOCKING
#endif
