// link_pool.cpp: the ordered worker pool of encode and decode.
#include "link_pool.h"

#include <algorithm>

namespace tessel::link::tool {

// A thread count of 0 still gets one worker; the in-flight limit is twice the worker count, so 0
// or 1 thread gives 2.
OrderedPool::OrderedPool(unsigned threads, std::function<void(unsigned, Job &)> work,
                         std::function<void(Job &)> commit)
    : work_(std::move(work)), commit_(std::move(commit)),
      limit_(2 * static_cast<std::size_t>(std::max(threads, 1u))) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this, i] { run(i); });
}

OrderedPool::~OrderedPool() { finish(); }

void OrderedPool::submit(Job job) {
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return inflight_.size() < limit_; });
    todo_.push_back(slot);
    inflight_.push_back(std::move(slot));
    cv_.notify_all();
}

void OrderedPool::run(unsigned worker) {
    for (;;) {
        std::shared_ptr<Slot> slot;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return closing_ || !todo_.empty(); });
            if (todo_.empty()) return;
            slot = todo_.front();
            todo_.pop_front();
        }
        work_(worker, slot->job);
        std::unique_lock lock(m_);
        slot->done = true;
        // Whoever finds the oldest job done, while nobody else is committing, commits it and
        // every done job behind it.
        while (!committing_ && !inflight_.empty() && inflight_.front()->done) {
            std::shared_ptr<Slot> front = inflight_.front();
            inflight_.pop_front();
            committing_ = true;
            // The lock is released during commit so other workers keep going. committing_ stops a
            // second committer, and this loop picks up any slot a worker finished meanwhile.
            lock.unlock();
            commit_(front->job);
            lock.lock();
            committing_ = false;
        }
        cv_.notify_all();
    }
}

void OrderedPool::finish() {
    {
        std::unique_lock lock(m_);
        // Waits until every submitted job is committed. A later call, as from the destructor,
        // finds no threads left to join.
        cv_.wait(lock, [&] { return inflight_.empty(); });
        closing_ = true;
        cv_.notify_all();
    }
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

unsigned default_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when unknown, which gives 1.
    return std::clamp(n, 1u, 4u);
}

}  // namespace tessel::link::tool
