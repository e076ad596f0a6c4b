# Warning and sanitizer flags shared by every target of the project.
add_library(vexor_options INTERFACE)
target_compile_options(vexor_options INTERFACE -Wall -Wextra)
if(VEXOR_WERROR)
  target_compile_options(vexor_options INTERFACE -Werror)
endif()
# The limiter and meters rely on IEEE semantics for non-finite values.
target_compile_options(vexor_options INTERFACE -fno-fast-math)
target_include_directories(vexor_options INTERFACE ${PROJECT_SOURCE_DIR}/server)
target_compile_definitions(vexor_options INTERFACE
  VEXOR_VERSION="${PROJECT_VERSION}"
  VEXOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

if(VEXOR_SANITIZE STREQUAL "address")
  target_compile_options(vexor_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vexor_options INTERFACE -fsanitize=address,undefined)
  # The instrumentation misleads g++'s flow analysis into false alarms inside
  # the standard library (std::regex); the Release build keeps the warning.
  target_compile_options(vexor_options INTERFACE -Wno-maybe-uninitialized)
elseif(VEXOR_SANITIZE STREQUAL "thread")
  target_compile_options(vexor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vexor_options INTERFACE -fsanitize=thread)
elseif(NOT VEXOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VEXOR_SANITIZE must be address, thread or empty")
endif()
if(VEXOR_SANITIZE STREQUAL "address")
  # The address-sanitizer build's programs are fixed in place: a
  # position-independent one carries some 1.7 million relocations, which
  # every start of a test or a server applies again (a twentieth of a second
  # each, over a thousand starts a run).
  target_link_options(vexor_options INTERFACE -no-pie)
endif()
