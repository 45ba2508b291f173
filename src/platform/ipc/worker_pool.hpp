#pragma once
// A small pool of threads for blocking work (file reads, downloads, commands), so that the main
// loop never waits on them.
//
// Jobs that name keys run in the order they were posted among all jobs that share one of their
// keys (one log, one cache entry), and at the same time as jobs of other keys. A key given a
// width runs that many of its jobs at once, started in the order posted (a bound on work that
// holds much memory). Bulk jobs (imports that a page sends many of at once) take at most
// `bulk_threads` threads, so that the others keep threads of their own and a short job never
// queues behind a batch of long ones.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tillerwise::shell::platform {

class WorkerPool {
public:
    // `bulk_threads` 0: all threads but two (at least one).
    explicit WorkerPool(unsigned threads, unsigned bulk_threads = 0);
    ~WorkerPool();  // finishes the queued jobs, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    enum class Kind { normal, bulk };

    // A job whose failure (an exception leaving it) is written to standard error.
    void post(std::function<void()> job);
    // A job whose failure is handed to `failed` as the pool's text ("job failed: <what>"), on
    // the same thread, in place of the result the job would have given.
    void post(std::function<void()> job, std::function<void(std::string failure)> failed, Kind kind = Kind::normal);
    // A job that starts only after every job posted earlier with one of the same keys has ended.
    void post_ordered(std::vector<std::string> keys, std::function<void()> job,
                      std::function<void(std::string failure)> failed, Kind kind = Kind::normal);

    // The jobs of `key` that run at once from now on: one unless set, and never narrowed (a
    // smaller width is ignored). Jobs already held back start as the wider key lets them.
    void set_key_width(const std::string& key, unsigned width);

    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
    unsigned bulk_threads() const { return bulk_limit_; }

private:
    struct Job {
        std::function<void()> run;
        std::function<void(std::string)> failed;
        Kind kind = Kind::normal;
        std::vector<std::string> keys;
        std::size_t waiting = 0;  // keys whose earlier jobs have not ended
    };
    using JobPtr = std::shared_ptr<Job>;
    void ready(JobPtr job);  // with mutex_ held
    void finished(const JobPtr& job);  // with mutex_ held
    unsigned width_of(const std::string& key) const;  // with mutex_ held
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<JobPtr> jobs_;
    std::deque<JobPtr> bulk_jobs_;
    std::unordered_map<std::string, std::deque<JobPtr>> lanes_;  // per key: the jobs in order
    std::unordered_map<std::string, unsigned> widths_;           // the keys wider than one
    unsigned bulk_limit_ = 1;
    unsigned bulk_running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tillerwise::shell::platform
