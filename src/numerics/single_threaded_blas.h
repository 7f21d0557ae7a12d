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

// While alive, the parallel regions and BLAS calls of this thread run on
// `threads` threads (at least one); the count set before comes back at the end.
// A phase whose team is chosen once, for all its regions and BLAS calls, holds
// one. Inside a parallel region, or while a SingleThreadedBlas holds this
// thread, it changes nothing.
class PhaseThreads {
public:
    explicit PhaseThreads(int threads);
    ~PhaseThreads();
    // The moved-to holder restores the count; the moved-from one no longer does.
    PhaseThreads(PhaseThreads&& other) noexcept
        : held_(other.held_), replaced_(other.replaced_), threads_(other.threads_) {
        other.held_ = false;
    }
    PhaseThreads(const PhaseThreads&) = delete;
    PhaseThreads& operator=(const PhaseThreads&) = delete;
    PhaseThreads& operator=(PhaseThreads&&) = delete;

    int threads() const { return threads_; }    // the count in force
    int replaced() const { return replaced_; }  // the count before

private:
    bool held_;
    int replaced_;
    int threads_;
};

// The team of a phase made of many short parallel regions and BLAS calls, each
// ending at a barrier: the OpenMP count of this thread, or as many threads as
// the machine's other work leaves cores idle when fewer. Measuring takes
// LOAD_WINDOW_MS, so a phase too small to repay it passes `measure` false and
// keeps the count.
PhaseThreads threads_for_busy_machine(bool measure);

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
