#include "platform/ipc/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace tillerwise::shell::platform {

WorkerPool::WorkerPool(unsigned threads, unsigned bulk_threads) {
    if (threads == 0) threads = 1;
    bulk_limit_ = bulk_threads != 0 ? std::min(bulk_threads, threads) : std::max(1u, threads > 2 ? threads - 2 : 1u);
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

void WorkerPool::post(std::function<void()> job, std::function<void(std::string)> failed, Kind kind) {
    post_ordered({}, std::move(job), std::move(failed), kind);
}

void WorkerPool::post_ordered(std::vector<std::string> keys, std::function<void()> job,
                              std::function<void(std::string)> failed, Kind kind) {
    auto entry = std::make_shared<Job>();
    entry->run = std::move(job);
    entry->failed = std::move(failed);
    entry->kind = kind;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    entry->keys = std::move(keys);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& key : entry->keys) {
            std::deque<JobPtr>& lane = lanes_[key];
            if (lane.size() >= width_of(key)) ++entry->waiting;
            lane.push_back(entry);
        }
        if (entry->waiting == 0) ready(std::move(entry));
    }
    wake_.notify_one();
}

void WorkerPool::ready(JobPtr job) {
    (job->kind == Kind::bulk ? bulk_jobs_ : jobs_).push_back(std::move(job));
}

unsigned WorkerPool::width_of(const std::string& key) const {
    auto width = widths_.find(key);
    return width == widths_.end() ? 1u : width->second;
}

void WorkerPool::finished(const JobPtr& job) {
    for (const std::string& key : job->keys) {
        auto lane = lanes_.find(key);
        if (lane == lanes_.end()) continue;
        std::deque<JobPtr>& jobs = lane->second;
        // The job itself, among the first `width` of its lane (those that may run).
        const unsigned width = width_of(key);
        auto self = std::find(jobs.begin(), jobs.end(), job);
        if (self == jobs.end()) continue;
        jobs.erase(self);
        if (jobs.empty()) {
            lanes_.erase(lane);
            continue;
        }
        // The job that moved up to the last place that may run.
        if (jobs.size() >= width) {
            JobPtr& next = jobs[width - 1];
            if (--next->waiting == 0) ready(next);
        }
    }
}

void WorkerPool::set_key_width(const std::string& key, unsigned width) {
    std::size_t started = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned before = width_of(key);
        if (width <= before) return;
        widths_[key] = width;
        auto lane = lanes_.find(key);
        if (lane == lanes_.end()) return;
        std::deque<JobPtr>& jobs = lane->second;
        const std::size_t before_jobs = jobs_.size() + bulk_jobs_.size();
        for (std::size_t i = before; i < std::min<std::size_t>(width, jobs.size()); ++i) {
            if (--jobs[i]->waiting == 0) ready(jobs[i]);
        }
        started = jobs_.size() + bulk_jobs_.size() - before_jobs;
    }
    for (std::size_t i = 0; i < started; ++i) wake_.notify_one();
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            return !jobs_.empty() || (!bulk_jobs_.empty() && bulk_running_ < bulk_limit_) ||
                   (stopping_ && lanes_.empty() && bulk_jobs_.empty());
        });
        JobPtr job;
        if (!jobs_.empty()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
        } else if (!bulk_jobs_.empty() && bulk_running_ < bulk_limit_) {
            job = std::move(bulk_jobs_.front());
            bulk_jobs_.pop_front();
            ++bulk_running_;
        } else {
            return;  // stopping, and nothing is left that could become ready
        }
        lock.unlock();
        try {
            job->run();
        } catch (const std::exception& e) {
            report_failure(job->failed, std::string("job failed: ") + e.what());
        } catch (...) {
            report_failure(job->failed, "job failed with an unknown exception");
        }
        // What the job held (a reply channel, its inputs) is released before the next one runs.
        job->run = nullptr;
        job->failed = nullptr;
        lock.lock();
        const std::size_t ready_before = jobs_.size() + bulk_jobs_.size();
        const bool freed_bulk_slot = job->kind == Kind::bulk;
        if (freed_bulk_slot) --bulk_running_;
        finished(job);
        if (stopping_) {
            wake_.notify_all();  // the end of the work: every thread looks again
            continue;
        }
        // A thread for each job it unblocked and for a bulk job that its freed slot lets start,
        // but one: this thread takes that one itself. Waking all would have every idle thread
        // fight for the lock after each job.
        std::size_t startable = jobs_.size() + bulk_jobs_.size() - ready_before;
        if (freed_bulk_slot && !bulk_jobs_.empty()) ++startable;
        for (std::size_t i = 1; i < startable; ++i) wake_.notify_one();
    }
}

}  // namespace tillerwise::shell::platform
