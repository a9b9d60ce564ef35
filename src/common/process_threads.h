#pragma once
// The sets of threads that the process keeps for its whole run (the run
// time's pools, the LAN's io threads, the database's workers, the log
// checkpointers...). None of them is ever destroyed, because detached work may
// still hold them, but all of them must have stopped before `main` returns:
// the exit handlers then free what those threads use (OpenSSL's locks and
// random generator among them), and a thread still inside it would crash the
// process or abort it on its way out.
//
// Each set enrols when it is made; the end of the run stops every set, then
// joins every set, newest first. A set made after that point is stopped and
// joined as it enrols.
#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace tavolin {

// `stop` asks the set's threads to end (abandoning queued work); `join`
// waits for them. Both are called once, from the thread that ends the run,
// which is none of the set's.
void enrol_process_threads(std::string name, std::function<void()> stop, std::function<void()> join);

// The same for a set that has `stop()` and `join()` of its own; gives it
// back, so that a set made once reads `static auto* set =
// enrol_process_threads("name", new Set(...));`.
template <class Set>
Set* enrol_process_threads(std::string name, Set* set) {
  enrol_process_threads(
      std::move(name), [set] { set->stop(); }, [set] { set->join(); });
  return set;
}

// Stops and joins every set enrolled. Gives false when `bound` passed first:
// some job would not end, and the threads are still running (the caller
// must then end the process without exit handlers). Idempotent.
bool stop_process_threads(std::chrono::milliseconds bound);

// True once `stop_process_threads` has begun: long jobs check it to end early.
bool process_threads_stopping();

}  // namespace tavolin
