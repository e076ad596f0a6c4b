#pragma once

// The wider vector unit that real-time kernels may be built for beside the
// x86-64 baseline: a function marked VEXOR_WIDE_VECTOR_TARGET is compiled
// for x86-64-v3 (AVX2), and is called only where wide_vector_unit() is
// true. The choice is made once, when the program starts, by plain code
// rather than an ifunc resolver: the sanitizers' runtimes are not up yet
// when a resolver runs. Never -march=native: the binary runs on any x86-64.

namespace tavrosen::audio {

#if defined(__x86_64__)
#define VEXOR_WIDE_VECTOR_TARGET __attribute__((target("arch=x86-64-v3")))
// True when the processor has the x86-64-v3 instructions. Any thread.
inline bool wide_vector_unit() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3");
}
#else
#define VEXOR_WIDE_VECTOR_TARGET
inline bool wide_vector_unit() noexcept { return false; }
#endif

}  // namespace tavrosen::audio
