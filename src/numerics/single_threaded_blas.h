#pragma once
// OpenBLAS runs on the program's OpenMP threads: a BLAS call takes as many as
// the calling thread's OpenMP count, and one inside an active parallel region
// runs on one thread.
//
// While a SingleThreadedBlas is alive, BLAS calls of this thread run on one
// thread; the count set before comes back at the end. Routines that sum over a
// fixed grid of tiles, one single-threaded BLAS call per tile on the OpenMP
// threads, hold one so that their sums do not depend on the thread count. As
// OpenBLAS follows OpenMP's count, the holder sets that count to one: teams
// opened meanwhile take their size from openmp_team_threads().
namespace quennix {

class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    bool held_;
};

// The threads a parallel region of this thread may use: the OpenMP count, or
// while a SingleThreadedBlas holds it at one, the count it replaced.
int openmp_team_threads();

// While alive, Eigen's own products and factorisations run on one thread: its
// parallel products split their work by the OpenMP thread count, which moves
// the last bits of the result. At the end Eigen follows OpenMP's count again.
// Nested holders leave the setting to the outermost.
class SingleThreadedEigen {
public:
    SingleThreadedEigen();
    ~SingleThreadedEigen();
    SingleThreadedEigen(const SingleThreadedEigen&) = delete;
    SingleThreadedEigen& operator=(const SingleThreadedEigen&) = delete;

private:
    bool held_;
};

}  // namespace quennix
