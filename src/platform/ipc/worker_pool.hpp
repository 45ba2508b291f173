#pragma once
// A small pool of threads for blocking work (file reads, downloads), so that the main loop
// never waits on them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tillerwise::shell::platform {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();  // finishes the queued jobs, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // A job whose failure (an exception leaving it) is written to standard error.
    void post(std::function<void()> job);
    // A job whose failure is handed to `failed` as the pool's text ("job failed: <what>"), on
    // the same thread, in place of the result the job would have given.
    void post(std::function<void()> job, std::function<void(std::string failure)> failed);

private:
    struct Job {
        std::function<void()> run;
        std::function<void(std::string)> failed;
    };
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tillerwise::shell::platform
