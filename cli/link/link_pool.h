// link_pool.h: worker threads for the per-batch work of encode and decode. Batches are
// independent once cut (encode) or rebuilt (decode), so their compression runs in parallel; the
// results are finished one at a time in the order the batches were handed in, so the output is
// the same as with one thread, and each is finished as soon as it and all before it are done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link_host.h"
#include "qx_link.h"

namespace tessel::link::tool {

struct Job {
    uint16_t stream_id = 0;
    uint32_t seq = 0;
    bool numbered = true;         // decode: seq is the batch's number (not lost with its group's start)
    uint64_t session = 0;
    std::vector<uint8_t> in;      // encode: the batch; decode: the rebuilt stream
    std::vector<uint8_t> out;     // encode: the stream; decode: the batch
    bool flush = false;           // encode: close the repair group after this job
    bool end = false;             // encode: the end of the input (closes the group, ends the session)
    bool batch = true;            // encode: false for a job that only closes the group
    Context ctx;                  // encode: the context the batch is compressed on (a guess)
    qx_link_batch named{};        // decode: what the batch's session frames name (no stream)
    int32_t status = 0;           // the work's result
    bool loss = false;            // decode: a loss report, kept in order with the batches
    qx_link_loss lost{};
    uint64_t waited_ms = 0;       // decode: the waiting time in force when the loss was reported
    bool wait_named = false;      // decode: it is the bound the sender's session frames name
};

class OrderedPool {
public:
    // work(worker, job) runs on worker thread `worker` (0 .. threads - 1); commit(job) runs in
    // submission order, never two at once. At most 2 * threads jobs are in flight.
    OrderedPool(unsigned threads, std::function<void(unsigned, Job &)> work,
                std::function<void(Job &)> commit);
    ~OrderedPool();
    OrderedPool(const OrderedPool &) = delete;
    OrderedPool &operator=(const OrderedPool &) = delete;

    void submit(Job job);  // waits while the pool is full
    void finish();         // waits until every job is committed, then stops the threads

private:
    struct Slot {
        Job job;
        bool done = false;
    };
    void run(unsigned worker);

    std::function<void(unsigned, Job &)> work_;
    std::function<void(Job &)> commit_;
    std::size_t limit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Slot>> todo_;      // not yet taken by a worker
    std::deque<std::shared_ptr<Slot>> inflight_;  // submitted, not yet committed, in order
    bool committing_ = false;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Worker threads to use by default: the machine's cores, at most 4.
unsigned default_threads();

}  // namespace tessel::link::tool
