#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace zimg {

namespace {

std::atomic<unsigned> g_forcedThreads{0};
thread_local bool t_oneThread = false;

// Starts body on a thread of its own; an empty thread where none can be started, and the
// caller then does all the work itself.
template <typename Body>
std::thread startHelper(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        return {};
    }
}

// The cores this process may run on: those of its affinity mask where the system has one (a
// program started with taskset, or in a container limited to some cores), else those online.
unsigned coresPresent() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

}  // namespace

unsigned pictureThreads() {
    if (t_oneThread)
        return 1;
    if (const unsigned forced = g_forcedThreads.load(std::memory_order_relaxed))
        return forced;
    static const unsigned cores = std::clamp(coresPresent(), 1u, 2u);
    return cores;
}

unsigned setPictureThreads(unsigned count) {
    return g_forcedThreads.exchange(std::min(count, 2u), std::memory_order_relaxed);
}

OneThreadHere::OneThreadHere() : m_before(t_oneThread) {
    t_oneThread = true;
}

OneThreadHere::~OneThreadHere() {
    t_oneThread = m_before;
}

void runJobs(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            job(i);
    };
    std::thread helper;
    if (count > 1 && pictureThreads() > 1)
        helper = startHelper(work);
    work();
    if (helper.joinable())
        helper.join();
}

bool runInOrder(std::size_t count, std::size_t slots,
                const std::function<bool(std::size_t, std::size_t)>& make,
                const std::function<bool(std::size_t, std::size_t)>& take) {
    slots = std::max<std::size_t>(slots, 1);
    const auto alone = [&](std::size_t from) {
        for (std::size_t i = from; i < count; ++i)
            if (!make(i, i % slots) || !take(i, i % slots))
                return false;
        return true;
    };
    if (count < 2 || slots < 2 || pictureThreads() < 2)
        return alone(0);

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t nextToMake = 0;  // every piece below it is made or being made
    std::size_t nextToTake = 0;  // every piece below it is taken
    std::size_t stopAt = count;  // the first piece that failed, or count
    std::vector<std::uint8_t> ready(slots, 0);
    bool failed = false;

    // Under the lock: the next piece to make, where the window has room for it.
    const auto claim = [&](std::size_t& index) {
        if (nextToMake >= stopAt || nextToMake >= nextToTake + slots)
            return false;
        index = nextToMake++;
        return true;
    };
    // Makes a claimed piece outside the lock. A piece that fails is the end of the work; those
    // before it are still taken, whichever thread finishes first.
    const auto makeOne = [&](std::unique_lock<std::mutex>& lock, std::size_t index) {
        lock.unlock();
        const bool ok = make(index, index % slots);
        lock.lock();
        if (ok) {
            ready[index % slots] = 1;
        } else {
            failed = true;
            stopAt = std::min(stopAt, index);
        }
        changed.notify_all();
    };

    std::thread helper = startHelper([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            std::size_t index = 0;
            if (claim(index))
                makeOne(lock, index);
            else if (nextToMake >= stopAt)
                return;
            else
                changed.wait(lock);
        }
    });
    if (!helper.joinable())
        return alone(0);

    std::unique_lock lock(mutex);
    while (nextToTake < stopAt) {
        const std::size_t slot = nextToTake % slots;
        std::size_t index = 0;
        if (ready[slot]) {
            ready[slot] = 0;
            lock.unlock();
            const bool ok = take(nextToTake, slot);
            lock.lock();
            if (ok) {
                ++nextToTake;
            } else {
                failed = true;
                stopAt = nextToTake;
            }
            changed.notify_all();
        } else if (claim(index)) {
            makeOne(lock, index);
        } else {
            changed.wait(lock);
        }
    }
    const bool ok = !failed;
    lock.unlock();
    helper.join();
    return ok;
}

}  // namespace zimg
