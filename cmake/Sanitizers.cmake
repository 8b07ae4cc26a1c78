# Sanitizer builds: QUORVIN_SANITIZE names the sanitizers as the compiler spells them
# ("address,undefined", "thread" or "realtime"); empty (the default) builds without any. Everything compiled
# here is instrumented: JUCE's modules, the engine, the tests and the tools. The Debian libraries
# linked in (libjack, Rubber Band, GoogleTest) are not.
set(QUORVIN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined, thread or realtime (empty: none)")
set_property(CACHE QUORVIN_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread" "realtime")

if(QUORVIN_SANITIZE)
  # Frame pointers give whole stacks in reports at -O2.
  add_compile_options(-fsanitize=${QUORVIN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUORVIN_SANITIZE})
endif()
