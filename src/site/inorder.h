// Pages worked on by several threads and finished one by one in walk order.
// Each task comes in two halves: a preparation, run on a worker thread, that
// changes nothing anyone can see (it reads, expands, converts, stages a
// write), and a commit, run on the thread that submitted it, in the order of
// submission, which does everything that shows (console lines, a file put in
// place). A bounded window of tasks is in flight, so memory follows the
// number of threads, not the size of the site.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The threads the process may run on (its affinity mask), at least 1.
unsigned availableCores();

class InOrder {
 public:
  // Up to workers threads, started as the work needs them (none: every task is prepared and committed at once, on
  // the calling thread), at most window tasks in flight.
  InOrder(unsigned workers, size_t window);
  // Waits for the preparations under way, commits nothing more.
  ~InOrder();
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // Queues a task; a preparation that throws has its exception thrown
  // again on this thread in place of its commit. Commits, in order, the tasks before it that are ready,
  // and waits while the window is full.
  void submit(std::function<void()> prepare, std::function<void()> commit);

  // Commits every task submitted so far.
  void drain();

  // Whether the tasks are prepared on other threads.
  bool parallel() const { return most > 0; }

 private:
  struct Task {
    std::function<void()> prepare;
    std::function<void()> commit;
    bool ready = false;
    std::exception_ptr failure;  // what prepare threw, thrown again at the commit
  };
  void work();
  void addWorker();
  void commitReady(bool wait);
  void drainHere();

  std::mutex lock;
  std::condition_variable readyOne;  // a task was prepared
  std::condition_variable queued;    // a task waits for a worker, or the end
  std::deque<std::unique_ptr<Task>> window;  // in submission order, committed from the front
  size_t nextToPrepare = 0;                  // into window
  size_t limit;
  bool stopping = false;
  unsigned idle = 0;  // workers waiting for a task
  unsigned most;      // workers at most
  std::vector<std::thread> threads;
};
