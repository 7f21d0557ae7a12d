#pragma once
// While alive, OpenBLAS runs on one thread and the run's threads are OpenMP's
// alone; the BLAS thread count set before comes back at the end. Routines that
// sum over a fixed grid of tiles, one single-threaded BLAS call per tile on the
// OpenMP threads, hold one so that their sums do not depend on the thread count
// (and so that concurrent calls into the pthread OpenBLAS are safe).
namespace quennix {

class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    int previous_;
};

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
