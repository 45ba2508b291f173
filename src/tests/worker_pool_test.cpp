#include "platform/ipc/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tillerwise::shell::platform {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

// Jobs of one key run one after another in the order posted, a job of two keys after the earlier
// jobs of both, and jobs of other keys (or none) meanwhile.
TEST(WorkerPoolTest, JobsOfOneKeyKeepTheirOrderAndOthersPassThem) {
    Gate gate;
    Log log;
    std::promise<void> other_ran;
    // After what its jobs use: the pool's destruction waits for jobs still running.
    WorkerPool pool(4);
    pool.post_ordered({"a"}, [&] { gate.wait(); log.add("a1"); }, nullptr);
    pool.post_ordered({"a"}, [&] { log.add("a2"); }, nullptr);
    pool.post_ordered({"b", "a"}, [&] { log.add("ab"); }, nullptr);
    pool.post_ordered({"b"}, [&] { log.add("b2"); }, nullptr);
    pool.post_ordered({"c"}, [&] { log.add("c"); }, nullptr);
    pool.post([&] { other_ran.set_value(); });
    // "c" and the unkeyed job do not wait for the blocked "a1"; "b2" waits behind "ab".
    ASSERT_EQ(other_ran.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 500 && log.get().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(log.get(), std::vector<std::string>{"c"});
    gate.release();
    for (int i = 0; i < 5000 && log.get().size() < 5; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"c", "a1", "a2", "ab", "b2"}));
}

// However many bulk jobs wait, they take at most their share of the threads: a normal job
// posted after them starts at once.
TEST(WorkerPoolTest, BulkJobsLeaveThreadsToTheOthers) {
    Gate gate;
    std::atomic<int> running{0}, most{0}, done{0};
    WorkerPool pool(4);
    EXPECT_EQ(pool.bulk_threads(), 2u);
    for (int i = 0; i < 20; ++i) {
        pool.post(
            [&] {
                const int now = ++running;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                gate.wait();
                --running;
                ++done;
            },
            nullptr, WorkerPool::Kind::bulk);
    }
    std::promise<void> normal;
    pool.post([&] { normal.set_value(); });
    EXPECT_EQ(normal.get_future().wait_for(5s), std::future_status::ready);
    // The second bulk thread may still be on its way to its job on a loaded machine.
    for (int i = 0; i < 5000 && running.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    gate.release();
    for (int i = 0; i < 5000 && done.load() < 20; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(most.load(), 2);
}

// The jobs that one job held back start together once it ends, each on a thread of its own, as
// does a bulk job waiting for the slot that a bulk job frees.
TEST(WorkerPoolTest, EveryJobThatAnEndingJobLetsStartStartsAtOnce) {
    Gate first, rest;
    std::atomic<int> running{0};
    WorkerPool pool(5, 1);
    pool.post_ordered({"a", "b", "c"}, [&] { first.wait(); }, nullptr);
    pool.post([&] { first.wait(); }, nullptr, WorkerPool::Kind::bulk);
    for (const char* key : {"a", "b", "c"}) {
        pool.post_ordered({key}, [&] { ++running; rest.wait(); }, nullptr);
    }
    pool.post([&] { ++running; rest.wait(); }, nullptr, WorkerPool::Kind::bulk);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running.load(), 0);
    first.release();
    for (int i = 0; i < 5000 && running.load() < 4; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running.load(), 4);
    rest.release();
}

// A key of width two runs two of its jobs at once, started in the order posted; a job of it that
// names another key also waits for that key's earlier jobs, and widening the key starts the jobs
// it held back.
TEST(WorkerPoolTest, AWideKeyRunsThatManyOfItsJobsInOrder) {
    Gate gate, other;
    Log log;
    std::atomic<int> running{0}, most{0};
    WorkerPool pool(8);
    pool.set_key_width("w", 2);
    pool.set_key_width("w", 1);  // never narrowed
    pool.post_ordered({"o"}, [&] { other.wait(); log.add("o"); }, nullptr);
    const auto job = [&](std::string name) {
        return [&, name] {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            log.add(name);
            gate.wait();
            --running;
        };
    };
    pool.post_ordered({"w", "o"}, job("w1"), nullptr, WorkerPool::Kind::bulk);  // waits for "o"
    for (const char* name : {"w2", "w3", "w4", "w5"}) pool.post_ordered({"w"}, job(name), nullptr, WorkerPool::Kind::bulk);
    for (int i = 0; i < 5000 && log.get().size() < 1; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.get(), std::vector<std::string>{"w2"});
    other.release();
    for (int i = 0; i < 5000 && log.get().size() < 3; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"w2", "o", "w1"}));
    pool.set_key_width("w", 4);
    for (int i = 0; i < 5000 && log.get().size() < 5; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    const std::vector<std::string> widened = log.get();
    ASSERT_EQ(widened.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(widened.begin() + 3, widened.end()) == (std::vector<std::string>{"w3", "w4"}) ||
                  std::vector<std::string>(widened.begin() + 3, widened.end()) == (std::vector<std::string>{"w4", "w3"}),
              true);
    EXPECT_EQ(most.load(), 4);
    gate.release();
    for (int i = 0; i < 5000 && log.get().size() < 6; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(log.get().back(), "w5");
}

// The pool's destruction runs what was queued, also jobs still waiting for their key.
TEST(WorkerPoolTest, StoppingFinishesEveryQueuedJob) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 50; ++i) {
            pool.post_ordered({"k"}, [&] { std::this_thread::sleep_for(100us); ++ran; }, nullptr,
                              i % 2 ? WorkerPool::Kind::bulk : WorkerPool::Kind::normal);
        }
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace tillerwise::shell::platform
