#include "platform/ipc/worker_pool.hpp"

#include <cstdio>
#include <exception>

namespace tillerwise::shell::platform {

WorkerPool::WorkerPool(unsigned threads) {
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

void WorkerPool::post(std::function<void()> job) { post(std::move(job), nullptr); }

void WorkerPool::post(std::function<void()> job, std::function<void(std::string)> failed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back({std::move(job), std::move(failed)});
    }
    wake_.notify_one();
}

namespace {
void report_failure(const std::function<void(std::string)>& failed, std::string text) {
    if (!failed) {
        std::fprintf(stderr, "tillerwise: a background %s\n", text.c_str());
        return;
    }
    try {
        failed(std::move(text));
    } catch (...) {
        std::fprintf(stderr, "tillerwise: a background job's failure could not be reported\n");
    }
}
}  // namespace

void WorkerPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job.run();
        } catch (const std::exception& e) {
            report_failure(job.failed, std::string("job failed: ") + e.what());
        } catch (...) {
            report_failure(job.failed, "job failed with an unknown exception");
        }
    }
}

}  // namespace tillerwise::shell::platform
