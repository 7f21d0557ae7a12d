#pragma once
// The lower triangle of C += A A' for a single-precision n x k panel A, summed
// over a fixed grid of square tiles, one BLAS call per tile.
//
// OpenBLAS splits one large product among its threads at edges that move with
// the thread count, and an element summed by another kernel variant can differ
// in its last bits. Here the tile grid depends on n alone, so each element is
// always summed by the same call on the same operands. When OpenBLAS runs on one
// thread (the caller arranges it and says so in `blas_threads`), the tiles are
// spread over the OpenMP threads and the result is the same for any thread count;
// on a multithreaded BLAS the update is one call over the whole matrix, as fast
// but not bit-reproducible.
#include <cstdint>

namespace quennix {

// Side of the tiles for an n x n result: 128 to 512, a multiple of 64, about an
// eighth of n so that small matrices still give every thread tiles.
std::int64_t rank_update_tile(std::int64_t n);

// C (n x n, column-major, leading dimension n) gets A A' added to its lower
// triangle and diagonal; A is n x k, column-major, leading dimension n. The
// diagonal tiles use ssyrk, or with `by_gemm` sgemm, which also writes their
// upper halves (the whole upper triangle on a multithreaded BLAS). `threads`
// caps the OpenMP team; `blas_threads` is the BLAS thread count in effect.
void tiled_rank_update_lower(float* C, const float* A, std::int64_t n, std::int64_t k, bool by_gemm,
                             int threads, int blas_threads);

}  // namespace quennix
