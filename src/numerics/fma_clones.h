#pragma once
// Hot multiply-add loops are written as plain `a * b + c`, which the compiler
// fuses into one instruction where the build enables FMA (std::fma would be a
// library call per element where it does not). On x86-64 builds without FMA a
// loop marked with QUENNIX_FMA_CLONES is compiled twice, with and without the
// instructions, and the loader picks the one the processor runs; the two round
// differently only in the last bit.
#if defined(__x86_64__) && !defined(__FMA__)
#define QUENNIX_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define QUENNIX_FMA_CLONES
#endif
