/*
 * Each thread loops in work(), taking jobs from the front of one queue; the mutex guards the queue
 * and the stop flag, and the condition variable wakes waiting threads.
 */
#include "platform/worker_pool.hpp"

#include <cstdio>
#include <exception>

namespace tillerwise::shell::platform {

WorkerPool::WorkerPool(unsigned threads) {
    // With no thread, posted jobs would never run.
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means stopping_ is set, so jobs still queued at shutdown are run
            // first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // An exception that left the thread function would call std::terminate, so it is logged
        // and the loop goes on.
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tillerwise: a background job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "tillerwise: a background job failed\n");
        }
    }
}

}  // namespace tillerwise::shell::platform
