// Work on one picture shared between the cores present, at most two: the calling thread works
// too, and a second thread is started only where there is a second core. Nothing waits spinning;
// a thread with nothing to do sleeps on a condition variable, and every thread started is joined
// before a call returns.
#pragma once

#include <cstddef>
#include <functional>

namespace zimg {

// How many threads work on one picture: the cores present, at most two, at least one.
unsigned pictureThreads();

// 1 or 2 makes pictureThreads() return that whatever the machine has, 0 returns it to the
// machine's count; returns the previous setting. Tests use it to run both paths on any machine.
// Not to be called while a picture is being coded.
unsigned setPictureThreads(unsigned count);

// Holds pictureThreads() at 1 on the calling thread while it lives: the thread is one of two
// that already share a picture (one decodes while the other encodes), so its work starts no
// third. Nests; other threads are not affected.
class OneThreadHere {
public:
    OneThreadHere();
    ~OneThreadHere();
    OneThreadHere(const OneThreadHere&) = delete;
    OneThreadHere& operator=(const OneThreadHere&) = delete;

private:
    bool m_before;
};

// Runs job(0) .. job(count - 1), each once, spread over pictureThreads() threads. Returns when all
// have run. Jobs must not throw.
void runJobs(std::size_t count, const std::function<void(std::size_t)>& job);

// Makes count pieces and takes them in order: make(i, slot) runs on any of the threads, take(i,
// slot) on the calling thread for i = 0, 1, ... in turn, each after make(i, slot) has returned.
// At most `slots` pieces are made and not yet taken; slot (below slots) names the one of them,
// so that make and take can share a buffer per slot. A false from either stops the work: the
// pieces before the one that failed are still taken, in order, no later piece is taken, and the
// call returns false. Neither may throw.
bool runInOrder(std::size_t count, std::size_t slots,
                const std::function<bool(std::size_t index, std::size_t slot)>& make,
                const std::function<bool(std::size_t index, std::size_t slot)>& take);

}  // namespace zimg
