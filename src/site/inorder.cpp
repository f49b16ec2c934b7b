// One lock guards the window. Workers take the oldest task not yet taken,
// so tasks are prepared roughly in order and the front of the window is
// ready soonest; the submitting thread commits from the front as tasks
// become ready. Workers run with the stop signals blocked, so that SIGINT,
// SIGTERM and SIGHUP reach the submitting thread alone, whose handler
// removes every registered temporary and ends the process.
#include "site/inorder.h"

#include <algorithm>
#include <csignal>
#include <system_error>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

InOrder::InOrder(unsigned workers, size_t windowSize) : limit(windowSize < 1 ? 1 : windowSize), most(workers) {
  if (most == 0) return;
  // A heap of its own for each thread reserves 64 MiB of address space a
  // thread: under a limit on that space a run would fail where the
  // sequential run does not, so there every thread shares the one heap.
  // Without a limit the reservation costs nothing, and the one heap's lock
  // is what a dozen threads would wait on most. A large block then goes
  // back to the system when it is freed, whatever heap it came from, so
  // that the heaps do not each keep what a large document's parts used.
  struct rlimit space {};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
  } else {
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(most, 63u)) + 1);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
  }
  // The converter nests at most 16 levels: a worker needs far less than
  // the main thread's 8 MiB of stack.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, size_t{1} << 21);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
}

// A worker more, while every one is busy: a small site never starts more
// threads than it has pages to give them.
void InOrder::addWorker() {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, signalNumber);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // A thread that cannot be had leaves fewer workers; with none at all the
  // tasks run on the calling thread.
  try {
    threads.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    most = static_cast<unsigned>(threads.size());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

InOrder::~InOrder() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  queued.notify_all();
  for (std::thread& thread : threads) thread.join();
}

// Whether a task waits for a worker; those ready from the start are passed over.
bool InOrder::toPrepare() {
  while (nextToPrepare < window.size() && window[nextToPrepare]->ready) ++nextToPrepare;
  return nextToPrepare < window.size();
}

void InOrder::work() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    ++idle;
    queued.wait(guard, [this] { return stopping || toPrepare(); });
    --idle;
    if (stopping) return;
    Task* task = window[nextToPrepare++].get();
    guard.unlock();
    try {
      task->prepare();
    } catch (...) {
      task->failure = std::current_exception();
    }
    guard.lock();
    task->ready = true;
    readyOne.notify_all();
  }
}

void InOrder::commitReady(bool wait) {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock<std::mutex> guard(lock);
      if (window.empty()) return;
      if (!window.front()->ready) {
        if (!wait) return;
        readyOne.wait(guard, [this] { return window.front()->ready; });
      }
      task = std::move(window.front());
      window.pop_front();
      if (nextToPrepare > 0) --nextToPrepare;  // otherwise a task that was ready from the start
    }
    if (task->failure) std::rethrow_exception(task->failure);
    task->commit();
    wait = false;
  }
}

void InOrder::submit(std::function<void()> prepare, std::function<void()> commit) {
  if (most == 0) {
    if (prepare) prepare();
    commit();
    return;
  }
  commitReady(false);
  if (!prepare) {
    std::unique_lock<std::mutex> guard(lock);
    if (window.empty()) {
      // Nothing before it: it is done now.
      guard.unlock();
      commit();
      return;
    }
  }
  bool wanted = false;
  while (true) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (window.size() < limit) {
        auto task = std::make_unique<Task>();
        task->ready = !prepare;
        wanted = prepare && idle == 0 && threads.size() < most;
        task->prepare = std::move(prepare);
        task->commit = std::move(commit);
        window.push_back(std::move(task));
        break;
      }
    }
    commitReady(true);
  }
  if (wanted) addWorker();
  if (most == 0) {
    // No thread could be had: the task is done here.
    drainHere();
    return;
  }
  queued.notify_one();
}

void InOrder::drainHere() {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (window.empty()) return;
      task = std::move(window.front());
      window.pop_front();
    }
    if (!task->ready) task->prepare();
    task->commit();
  }
}

void InOrder::drain() {
  while (true) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (window.empty()) return;
    }
    if (most == 0) return drainHere();
    commitReady(true);
  }
}
